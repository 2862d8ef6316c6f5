#include "core/store/images.h"

#include <fmt/format.h>

#include "core/support/applog.h"

namespace quillo_core::database_migrations {

using db::params;

namespace {

std::optional<std::int64_t> lookup_image_id(db::Connection& conn, std::string_view lr_id) {
    auto id = conn.query_i64("SELECT id FROM images WHERE lr_id = ?", params(lr_id));
    if (!id) return std::nullopt;
    return *id;
}

// Fills the paths of an existing row without overwriting what it has. The
// row exists whatever happens here, so a failure is logged, not returned.
void fill_missing_paths(db::Connection& conn, std::int64_t id, std::optional<std::string_view> lr_path,
                        std::optional<std::string_view> thumbnail_path) {
    if (thumbnail_path) {
        auto r = conn.execute("UPDATE images SET thumbnail_path = ? WHERE id = ? AND thumbnail_path IS NULL",
                              params(*thumbnail_path, id));
        if (!r) applog::durable(fmt::format("insert_image: thumbnail_path of {} not filled ({})", id,
                                            r.error().to_string()));
    }
    if (lr_path && !lr_path->empty()) {
        auto r = conn.execute("UPDATE images SET lr_path = ? WHERE id = ? AND (lr_path IS NULL OR lr_path = '')",
                              params(*lr_path, id));
        if (!r) applog::durable(fmt::format("insert_image: lr_path of {} not filled ({})", id,
                                            r.error().to_string()));
    }
}

}  // namespace

Result<std::int64_t> insert_image(db::Connection& conn, std::int64_t session_id, std::string_view lr_id,
                                  std::optional<float> lat, std::optional<float> lon, std::string_view catalog,
                                  std::optional<std::string_view> lr_path,
                                  std::optional<std::string_view> thumbnail_path) {
    auto id = lookup_image_id(conn, lr_id);
    if (!id) {
        std::optional<std::string_view> catalog_or_null;
        if (!catalog.empty()) catalog_or_null = catalog;
        auto inserted = TRY_CTX(
            fmt::format("insert image {}", lr_id),
            conn.query_i64("INSERT OR IGNORE INTO images (lr_id, session_id, catalog, lat, lon, lr_path, "
                           "thumbnail_path) VALUES (?, ?, ?, ?, ?, ?, ?) RETURNING id",
                           params(lr_id, session_id, catalog_or_null, lat, lon, lr_path, thumbnail_path)));
        if (inserted) return *inserted;
        // Ignored: the row appeared in between (another connection's commit).
        id = lookup_image_id(conn, lr_id);
        if (!id) return fail("insert image {}: no row after insert", lr_id);
    }
    fill_missing_paths(conn, *id, lr_path, thumbnail_path);
    return *id;
}

}  // namespace quillo_core::database_migrations

namespace quillo_core::store {

using db::params;

namespace {

// One `column = ?` assignment of an UPDATE's SET list, with its value.
void assign(std::string& sets, db::Params& p, std::string_view assignment, db::Value v) {
    if (!sets.empty()) sets += ", ";
    sets += assignment;
    p.push_back(std::move(v));
}

template <class T>
void assign_if(std::string& sets, db::Params& p, std::string_view assignment, const std::optional<T>& v) {
    if (v) assign(sets, p, assignment, db::to_value(*v));
}

}  // namespace

Result<std::optional<StoredImage>> find_stored_image(db::Connection& conn, std::string_view lr_id) {
    auto row = TRY(conn.query_row("SELECT id, session_id, trip_id IS NOT NULL, COALESCE(location_manual, FALSE), "
                                  "thumbnail_path IS NULL, (lr_path IS NULL OR lr_path = '') "
                                  "FROM images WHERE lr_id = ?",
                                  params(lr_id)));
    if (!row) return std::optional<StoredImage>{};
    return std::optional(StoredImage{row->i64(0), row->boolean(2), row->boolean(3), row->boolean(4), row->boolean(5)});
}

Result<std::optional<ImagePlacement>> find_image_placement(db::Connection& conn, std::string_view lr_id) {
    auto row = TRY(conn.query_row("SELECT id, COALESCE(location_manual, FALSE) FROM images WHERE lr_id = ?",
                                  params(lr_id)));
    if (!row) return std::optional<ImagePlacement>{};
    return std::optional(ImagePlacement{row->i64(0), row->boolean(1)});
}

Result<std::optional<std::int64_t>> image_session_id(db::Connection& conn, std::string_view lr_id) {
    return conn.query_i64("SELECT session_id FROM images WHERE lr_id = ?", params(lr_id));
}

Result<std::int64_t> release_trip_placement(db::Connection& conn, std::int64_t id, float lat, float lon) {
    return conn.execute("UPDATE images SET trip_id = NULL, location = pre_trip_location, "
                        "country = pre_trip_country, country_code = pre_trip_country_code, "
                        "pre_trip_location = NULL, pre_trip_country = NULL, "
                        "pre_trip_country_code = NULL, lat = ?, lon = ? "
                        "WHERE id = ? AND trip_id IS NOT NULL",
                        params(lat, lon, id));
}

Result<> set_country_unless_manual(db::Connection& conn, std::int64_t id, const std::optional<std::string>& name,
                                   const std::optional<std::string>& code) {
    TRY(conn.execute("UPDATE images SET country = ?, country_code = ? "
                     "WHERE id = ? AND NOT COALESCE(location_manual, FALSE)",
                     params(name, code, id)));
    return ok();
}

Result<> set_country_name(db::Connection& conn, std::int64_t id, std::string_view name) {
    TRY(conn.execute("UPDATE images SET country = ? WHERE id = ?", params(name, id)));
    return ok();
}

Result<> set_country_code(db::Connection& conn, std::int64_t id, std::string_view code) {
    TRY(conn.execute("UPDATE images SET country_code = ? WHERE id = ?", params(code, id)));
    return ok();
}

Result<> clear_geo_city_if_moved(db::Connection& conn, std::int64_t id, float lat, float lon) {
    TRY(conn.execute("UPDATE images SET geo_city = NULL WHERE id = ? AND (lat IS NULL OR lon IS NULL OR "
                     "abs(lat - ?) > 0.00001 OR abs(lon - ?) > 0.00001)",
                     params(id, lat, lon)));
    return ok();
}

bool ImageFacts::empty() const {
    return !lat && !lon && !rating && !color_label && !edited && !captured_at && !camera_make && !camera_model &&
           !camera_serial && !lens && !iso && !aperture && !shutter_speed && !focal_mm && !analyzed_now &&
           !thumbnail_path && !lr_path && !preview_digest;
}

Result<> update_image_facts(db::Connection& conn, std::int64_t id, const ImageFacts& facts) {
    std::string sets;
    db::Params p;
    assign_if(sets, p, "lat = ?", facts.lat);
    assign_if(sets, p, "lon = ?", facts.lon);
    assign_if(sets, p, "rating = ?", facts.rating);
    assign_if(sets, p, "color_label = ?", facts.color_label);
    assign_if(sets, p, "edited = ?", facts.edited);
    assign_if(sets, p, "captured_at = CAST(? AS TIMESTAMP)", facts.captured_at);
    assign_if(sets, p, "camera_make = ?", facts.camera_make);
    assign_if(sets, p, "camera_model = ?", facts.camera_model);
    assign_if(sets, p, "camera_serial = ?", facts.camera_serial);
    assign_if(sets, p, "lens = ?", facts.lens);
    assign_if(sets, p, "iso = ?", facts.iso);
    assign_if(sets, p, "aperture = ?", facts.aperture);
    assign_if(sets, p, "shutter_speed = ?", facts.shutter_speed);
    assign_if(sets, p, "focal_mm = ?", facts.focal_mm);
    if (facts.analyzed_now) sets += sets.empty() ? "analyzed_at = now()" : ", analyzed_at = now()";
    assign_if(sets, p, "thumbnail_path = ?", facts.thumbnail_path);
    assign_if(sets, p, "lr_path = ?", facts.lr_path);
    assign_if(sets, p, "preview_digest = ?", facts.preview_digest);
    if (sets.empty()) return ok();
    p.push_back(id);
    TRY(conn.execute(fmt::format("UPDATE images SET {} WHERE id = ?", sets), p));
    return ok();
}

}  // namespace quillo_core::store
