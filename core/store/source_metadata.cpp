/*
 * Reads the stored position and place of a catalog's photos, and writes refreshed values back in
 * bulk. The three place readers share one select list and one row decoder and differ only in how
 * they pick photos. The writer chooses columns from constant tables, builds its SET list from
 * their assignments, fills refresh_upd through an appender and joins it to images. That table
 * outlives a write, so a run of batches on one connection ends with drop_refresh_table.
 */
#include "core/store/source_metadata.h"

#include <algorithm>
#include <variant>

#include <fmt/format.h>

#include "core/support/best_effort.h"

namespace quillo_core::store {

using db::params;

namespace {

// stored_places_of reads these columns by position, so a column added or moved here must be
// changed there too. The text ends after the table name and a space, which lets each reader append
// its own JOIN or WHERE.
constexpr std::string_view kStoredPlaceColumns =
    "SELECT images.id, images.lr_id, images.lat, images.lon, COALESCE(images.location_manual, FALSE), "
    "images.trip_id IS NOT NULL, images.country, images.country_code, images.pre_trip_location, "
    "images.pre_trip_country, images.pre_trip_country_code FROM images ";

Result<std::vector<StoredPlace>> stored_places_of(db::QueryResult result, std::size_t expected) {
    std::vector<StoredPlace> out;
    auto as_float = [](std::optional<double> v) -> std::optional<float> {
        if (!v) return std::nullopt;
        return static_cast<float>(*v);  // a REAL widened on the way out: exact
    };
    out.reserve(expected);
    TRY(result.for_each([&](const db::Row& r) {
        out.push_back(StoredPlace{.id = r.i64(0),
                                  .lr_id = r.str(1),
                                  .lat = as_float(r.opt_f64(2)),
                                  .lon = as_float(r.opt_f64(3)),
                                  .location_manual = r.boolean(4),
                                  .on_trip = r.boolean(5),
                                  .country = r.opt_str(6),
                                  .country_code = r.opt_str(7),
                                  .pre_trip_location = r.opt_str(8),
                                  .pre_trip_country = r.opt_str(9),
                                  .pre_trip_country_code = r.opt_str(10)});
        return true;
    }));
    return out;
}

}  // namespace

Result<std::vector<StoredPlace>> read_catalog_places(db::Connection& conn, std::string_view catalog) {
    auto result = TRY(conn.query(fmt::format("{}WHERE images.catalog = ? AND images.lr_id IS NOT NULL",
                                             kStoredPlaceColumns),
                                 params(catalog)));
    return stored_places_of(std::move(result), 0);
}

Result<std::vector<StoredPlace>> read_places_by_lr_id(db::Connection& conn, std::string_view catalog,
                                                      const std::vector<std::string>& lr_ids) {
    if (lr_ids.empty()) return std::vector<StoredPlace>{};
    // DISTINCT keeps the join from returning a photo once per repetition: the list {a, a, b} would
    // otherwise yield the photo of a twice.
    auto result = TRY(conn.query(fmt::format("{}JOIN (SELECT DISTINCT unnest(?::VARCHAR[]) AS lr_id) s ON "
                                             "images.lr_id = s.lr_id WHERE images.catalog = ?",
                                             kStoredPlaceColumns),
                                 params(db::TextList{lr_ids}, catalog)));
    return stored_places_of(std::move(result), lr_ids.size());
}

Result<std::unordered_set<std::int64_t>> photos_with_geo_verdicts(db::Connection& conn, std::string_view catalog) {
    std::unordered_set<std::int64_t> out;
    auto result = TRY(conn.query("SELECT DISTINCT d.image_id FROM detections d JOIN images ON images.id = d.image_id "
                                 "WHERE images.catalog = ? AND d.candidates_geo IS NOT NULL",
                                 params(catalog)));
    TRY(result.for_each([&](const db::Row& r) {
        out.insert(r.i64(0));
        return true;
    }));
    return out;
}

namespace {

// The smallest and largest of `ids` (not empty): a bound range lets the
// scan skip the parts of the table that hold none of them.
std::pair<std::int64_t, std::int64_t> id_range(std::span<const std::int64_t> ids) {
    // minmax_element returns the end iterator for an empty range, which must not be dereferenced,
    // so callers rule that case out first.
    const auto [lo, hi] = std::minmax_element(ids.begin(), ids.end());
    return {*lo, *hi};
}

}  // namespace

Result<std::vector<StoredPlace>> read_stored_places(db::Connection& conn, std::string_view catalog,
                                                    const std::vector<std::int64_t>& ids) {
    if (ids.empty()) return std::vector<StoredPlace>{};
    const auto [lo, hi] = id_range(ids);
    // The join picks the photos and the range only narrows the scan: ids {40, 7, 12} give 7 to 40,
    // and a photo 20 is still dropped by the join. An id listed twice would return its photo
    // twice.
    auto result = TRY(conn.query(fmt::format("{}JOIN (SELECT unnest(?::BIGINT[]) AS id) s ON images.id = s.id "
                                             "WHERE images.id BETWEEN ? AND ? AND images.catalog = ?",
                                             kStoredPlaceColumns),
                                 params(db::IntList{ids}, lo, hi, catalog)));
    return stored_places_of(std::move(result), ids.size());
}

namespace {

// A column of the refresh's temporary table: its value for a photo and the
// assignment that stores it. Only the columns some photo of the batch needs
// are created, filled and assigned.
struct RefreshColumn {
    std::string_view name;
    std::string_view type;
    // Empty for a column that only another column's assignment reads; it is then filled but sets
    // nothing itself.
    std::string_view assignment;
    db::Value (*value)(const RefreshedPhoto&);
};

template <class T>
db::Value opt(const std::optional<T>& v) {
    return v ? db::to_value(*v) : db::Value{};
}

// A source fact stored only where the source has it.
#define QUILLO_FACT(col, type)                                                                                 \
    RefreshColumn {                                                                                            \
        #col, type, #col " = COALESCE(u." #col ", images." #col ")",                                           \
            [](const RefreshedPhoto& p) { return opt(p.facts.col); }                                            \
    }

// The COALESCE works photo by photo: if one photo of a batch has a lens and another has none, the
// second keeps its stored lens because its u.lens is NULL. For captured_at, TRY_CAST turns a text
// that is no timestamp into NULL instead of failing the whole statement.
const RefreshColumn kFacts[] = {
    QUILLO_FACT(camera_make, "VARCHAR"),   QUILLO_FACT(camera_model, "VARCHAR"),  QUILLO_FACT(lens, "VARCHAR"),
    QUILLO_FACT(focal_mm, "DOUBLE"),       QUILLO_FACT(iso, "VARCHAR"),           QUILLO_FACT(aperture, "VARCHAR"),
    QUILLO_FACT(shutter_speed, "VARCHAR"), QUILLO_FACT(camera_serial, "VARCHAR"),
    // An uncastable time is no time.
    {"captured_at", "VARCHAR", "captured_at = COALESCE(TRY_CAST(u.captured_at AS TIMESTAMP), images.captured_at)",
     [](const RefreshedPhoto& p) { return opt(p.facts.captured_at); }},
};
#undef QUILLO_FACT

db::Value rating_of(const RefreshedPhoto& p) {
    // Tests for presence, not for the number: a rating of 0 is written as 0, and only an absent
    // one becomes NULL.
    return p.facts.rating ? db::Value{std::int64_t{*p.facts.rating}} : db::Value{};
}
db::Value label_of(const RefreshedPhoto& p) { return opt(p.facts.color_label); }

// The rating and label, as the source gives them or kept where it has none.
const RefreshColumn kLabels[] = {
    {"rating", "INTEGER", "rating = u.rating", rating_of},
    {"color_label", "VARCHAR", "color_label = u.color_label", label_of},
};
// Same names and types as kLabels, so both variants fit the one temporary table. With a stored
// rating of 4 and none in the source, this one leaves 4 where kLabels writes NULL.
const RefreshColumn kKeptLabels[] = {
    {"rating", "INTEGER", "rating = COALESCE(u.rating, images.rating)", rating_of},
    {"color_label", "VARCHAR", "color_label = COALESCE(u.color_label, images.color_label)", label_of},
};

// Stored for every photo, as computed.
const RefreshColumn kAlways[] = {
    {"lat", "FLOAT", "lat = u.lat",
     [](const RefreshedPhoto& p) {
         // Takes the refreshed position, not the lat and lon inside `facts`, which are not
         // written. Half a point counts as none: with either coordinate absent, both columns
         // become NULL and the stored position is cleared.
         return p.lat && p.lon ? db::Value{static_cast<double>(*p.lat)} : db::Value{};
     }},
    {"lon", "FLOAT", "lon = u.lon",
     [](const RefreshedPhoto& p) {
         return p.lat && p.lon ? db::Value{static_cast<double>(*p.lon)} : db::Value{};
     }},
    {"country", "VARCHAR", "country = u.country", [](const RefreshedPhoto& p) { return opt(p.country); }},
    {"country_code", "VARCHAR", "country_code = u.country_code",
     [](const RefreshedPhoto& p) { return opt(p.country_code); }},
};

// The flag tells a place to be cleared from one to be left alone: set_location with no location
// stores NULL, while without the flag the stored text stays, whatever `location` holds.
const RefreshColumn kLocation[] = {
    {"set_location", "BOOLEAN", "", [](const RefreshedPhoto& p) { return db::Value{p.set_location}; }},
    {"location", "VARCHAR", "location = CASE WHEN u.set_location THEN u.location ELSE images.location END",
     [](const RefreshedPhoto& p) { return opt(p.location); }},
};
const RefreshColumn kCity[] = {
    {"clear_city", "BOOLEAN", "geo_city = CASE WHEN u.clear_city THEN NULL ELSE images.geo_city END",
     [](const RefreshedPhoto& p) { return db::Value{p.clear_city}; }},
};
// Undoing a trip placement; the place itself comes with the columns above.
const RefreshColumn kTrip[] = {
    {"leave_trip", "BOOLEAN",
     "location_accuracy_m = CASE WHEN u.leave_trip THEN NULL ELSE images.location_accuracy_m END, "
     "location_manual = CASE WHEN u.leave_trip THEN FALSE ELSE images.location_manual END, "
     "trip_id = CASE WHEN u.leave_trip THEN NULL ELSE images.trip_id END, "
     "pre_trip_location = CASE WHEN u.leave_trip THEN NULL ELSE images.pre_trip_location END, "
     "pre_trip_country = CASE WHEN u.leave_trip THEN NULL ELSE images.pre_trip_country END, "
     "pre_trip_country_code = CASE WHEN u.leave_trip THEN NULL ELSE images.pre_trip_country_code END",
     [](const RefreshedPhoto& p) { return db::Value{p.leave_trip}; }},
};

// The table of every column above, made once per connection.
const std::string& refresh_table_ddl() {
    // Built on the first call and kept. Each group the writer can choose from must be listed here,
    // or the appender would name a column the table lacks; kKeptLabels is covered by kLabels.
    // Column order is free, because the writer names its columns.
    static const std::string ddl = [] {
        std::string d = "CREATE TEMP TABLE IF NOT EXISTS refresh_upd (id BIGINT";
        auto add = [&](std::span<const RefreshColumn> cols) {
            for (const RefreshColumn& c : cols) d += fmt::format(", {} {}", c.name, c.type);
        };
        add(kLabels);
        add(kAlways);
        add(kFacts);
        add(kLocation);
        add(kCity);
        add(kTrip);
        return d + ")";
    }();
    return ddl;
}

}  // namespace

Result<> write_refreshed_photos(db::Connection& conn, std::span<const RefreshedPhoto> photos, bool overwrite_labels) {
    if (photos.empty()) return {};
    std::vector<const RefreshColumn*> cols;
    // Labels and the kAlways columns go in even if every value is NULL, since a NULL there can
    // mean clearing the stored value. They also keep the SET list from ever being empty.
    for (const RefreshColumn& c : overwrite_labels ? std::span<const RefreshColumn>(kLabels)
                                                                 : std::span<const RefreshColumn>(kKeptLabels))
        cols.push_back(&c);
    for (const RefreshColumn& c : kAlways) cols.push_back(&c);
    // A fact that no photo has can be left out without changing the result, since its COALESCE
    // would only write back the stored value.
    for (const RefreshColumn& c : kFacts)
        if (std::any_of(photos.begin(), photos.end(),
                        [&](const RefreshedPhoto& p) { return !std::holds_alternative<std::monostate>(c.value(p)); }))
            cols.push_back(&c);
    auto any = [&](bool RefreshedPhoto::*flag) {
        return std::any_of(photos.begin(), photos.end(), [&](const RefreshedPhoto& p) { return p.*flag; });
    };
    if (any(&RefreshedPhoto::set_location))
        for (const RefreshColumn& c : kLocation) cols.push_back(&c);
    if (any(&RefreshedPhoto::clear_city)) cols.push_back(&kCity[0]);
    if (any(&RefreshedPhoto::leave_trip)) cols.push_back(&kTrip[0]);

    std::string assignments;
    // With labels overwritten, no flags set and an iso as the only fact in the batch, this sets
    // rating, color_label, lat, lon, country and country_code, then `iso = COALESCE(u.iso,
    // images.iso)`.
    for (const RefreshColumn* c : cols) {
        if (c->assignment.empty()) continue;
        if (!assignments.empty()) assignments += ", ";
        assignments += c->assignment;
    }
    // One table with every column serves every call on the connection: a
    // batch fills only the columns it assigns (the others stay NULL and are
    // not read), and creating a table per batch cost more than its rows.
    TRY_CTX("refresh table", conn.exec(refresh_table_ddl()));
    // Rows left from an earlier batch could join again in the update below and rewrite photos that
    // are not in this one.
    TRY_CTX("refresh table", conn.exec("DELETE FROM refresh_upd"));

    std::vector<std::int64_t> ids, cleared;
    ids.reserve(photos.size());
    {
        // The appender is closed before the update, so that its buffered rows have reached the
        // table by the time they are joined; closing also reports a failed flush.
        auto app = TRY_CTX("refresh rows", db::Appender::create(conn, "refresh_upd"));
        TRY_CTX("refresh rows", app.add_column("id"));
        // Fixes the order of the values: the loop below must append the id and then one value per
        // entry of `cols`, in this same order.
        for (const RefreshColumn* c : cols) TRY_CTX("refresh rows", app.add_column(std::string(c->name)));
        for (const RefreshedPhoto& p : photos) {
            ids.push_back(p.id);
            if (p.clear_verdicts) cleared.push_back(p.id);
            TRY_CTX("refresh rows", app.append(db::Value{p.id}));
            for (const RefreshColumn* c : cols) TRY_CTX("refresh rows", app.append(c->value(p)));
            TRY_CTX("refresh rows", app.end_row());
        }
        TRY_CTX("refresh rows", app.close());
    }
    const auto [lo, hi] = id_range(ids);
    // A photo deleted in the meantime matches no row and is passed over without an error. Each id
    // should appear once in the batch, as two rows for one photo leave open which values end up
    // stored.
    TRY_CTX("update photos",
            conn.execute(fmt::format("UPDATE images SET {} FROM refresh_upd u WHERE images.id = u.id "
                                     "AND images.id BETWEEN ? AND ?",
                                     assignments),
                         params(lo, hi)));
    if (!cleared.empty()) {
        const auto [clo, chi] = id_range(cleared);
        TRY_CTX("clear verdicts",
                conn.execute("UPDATE detections SET candidates_geo = NULL WHERE image_id BETWEEN ? AND ? "
                             "AND image_id IN (SELECT unnest(?::BIGINT[]))",
                             params(clo, chi, db::IntList{cleared})));
    }
    return {};
}

void drop_refresh_table(db::Connection& conn) {
    best_effort(conn.exec("DROP TABLE IF EXISTS refresh_upd"), "refresh: refresh_upd not dropped");
}

}  // namespace quillo_core::store
