/*
 * Reads and writes single columns or groups of columns of the images table, one row per photo,
 * found by its numeric id or by its lr_id. Writes that set a varying set of columns collect them
 * in a ColumnWrites, which the add_ helpers fill and which is then rendered as an UPDATE or an
 * INSERT; fixed writes are plain statements. Several place setters carry their guard in the WHERE
 * clause, so a place set by hand survives them without a read beforehand. Most plain setters drop
 * the row count, so an lr_id or id that matches nothing counts as success. Readers of one row
 * return an empty optional when there is no such photo, and an error only when the query itself
 * fails.
 */
#include "core/store/images.h"

#include <algorithm>
#include <iterator>

#include <fmt/format.h>

#include "core/store/trip_placement.h"
#include "core/support/applog.h"

namespace quillo_core::database_migrations {

using db::params;

namespace {

// A failed query is reported here as no row. insert_image then goes on to its INSERT, and the
// caller sees whatever error that statement gives.
std::optional<std::int64_t> lookup_image_id(db::Connection& conn, std::string_view lr_id) {
    auto id = conn.query_i64("SELECT id FROM images WHERE lr_id = ?", params(lr_id));
    if (!id) return std::nullopt;
    return *id;
}

// Fills the paths of an existing row without overwriting what it has. The
// row exists whatever happens here, so a failure is logged, not returned.
void fill_missing_paths(db::Connection& conn, std::int64_t id, std::optional<std::string_view> lr_path,
                        std::optional<std::string_view> thumbnail_path) {
    // The test for a missing value sits in the UPDATE itself, so no read is needed first and a
    // path already stored stays. For the thumbnail only NULL counts as missing; an empty string
    // already there is kept.
    if (thumbnail_path) {
        auto r = conn.execute("UPDATE images SET thumbnail_path = ? WHERE id = ? AND thumbnail_path IS NULL",
                              params(*thumbnail_path, id));
        if (!r) applog::durable(fmt::format("insert_image: thumbnail_path of {} not filled ({})", id,
                                            r.error().to_string()));
    }
    // Here both NULL and '' count as missing, and an empty argument is skipped because it would
    // fill nothing.
    if (lr_path && !lr_path->empty()) {
        auto r = conn.execute("UPDATE images SET lr_path = ? WHERE id = ? AND (lr_path IS NULL OR lr_path = '')",
                              params(*lr_path, id));
        if (!r) applog::durable(fmt::format("insert_image: lr_path of {} not filled ({})", id,
                                            r.error().to_string()));
    }
}

}  // namespace

// Can be repeated for the same photo: a second call with a known lr_id returns the existing id and
// makes no new row. In that case session_id, catalog, lat and lon are ignored, and just the two
// paths are filled where they are missing.
Result<std::int64_t> insert_image(db::Connection& conn, std::int64_t session_id, std::string_view lr_id,
                                  std::optional<float> lat, std::optional<float> lon, std::string_view catalog,
                                  std::optional<std::string_view> lr_path,
                                  std::optional<std::string_view> thumbnail_path) {
    auto id = lookup_image_id(conn, lr_id);
    if (!id) {
        // An empty catalog is stored as NULL, so readers in this file that need a string wrap the
        // column in COALESCE.
        std::optional<std::string_view> catalog_or_null;
        if (!catalog.empty()) catalog_or_null = catalog;
        // A plain INSERT: the row was just looked for on this connection,
        // and rows of images are only made on the writer. An upsert form
        // (OR IGNORE) cost DuckDB four times the insert itself, for every
        // photo the plug-in sends; a row another connection made meanwhile
        // fails the insert as a duplicate, an error like any other.
        auto inserted = TRY_CTX(
            fmt::format("insert image {}", lr_id),
            conn.query_i64("INSERT INTO images (lr_id, session_id, catalog, lat, lon, lr_path, thumbnail_path) "
                           "VALUES (?, ?, ?, ?, ?, ?, ?) RETURNING id",
                           params(lr_id, session_id, catalog_or_null, lat, lon, lr_path, thumbnail_path)));
        // RETURNING gives one row for one inserted row, so an empty answer without an error is
        // treated as a failure; there would be no id to hand on.
        if (!inserted) return fail("insert image {}: no id returned", lr_id);
        return *inserted;
    }
    // Runs for its side effect alone; the id found above is returned even when neither path could
    // be filled.
    fill_missing_paths(conn, *id, lr_path, thumbnail_path);
    return *id;
}

}  // namespace quillo_core::database_migrations

namespace quillo_core::store {

using db::params;

namespace {

// The columns one write sets, each with the SQL expression of its value
// ("?" for a bound one), and the bound values in order; rendered as an
// UPDATE's SET list or as an INSERT's column and value lists.
class ColumnWrites {
public:
    // Adds one value for one "?", so expr must hold exactly one placeholder. CAST(? AS TIMESTAMP)
    // keeps that rule; an expression with none or two would shift each later value to the wrong
    // column. Setting a column twice is not merged: both entries end up in the statement.
    void set(std::string_view column, db::Value v, std::string_view expr = "?") {
        columns_.emplace_back(column, expr);
        values_.push_back(std::move(v));
    }
    // An absent value leaves the column out of the statement altogether: an UPDATE keeps what is
    // stored, and an INSERT takes the column's default. To write NULL on purpose, use set with a
    // null value.
    template <class T>
    void set_if(std::string_view column, const std::optional<T>& v, std::string_view expr = "?") {
        if (v) set(column, db::to_value(*v), expr);
    }
    // A value written as SQL without a parameter (a constant, now()).
    void set_sql(std::string_view column, std::string_view expr) { columns_.emplace_back(column, expr); }

    bool empty() const { return columns_.empty(); }
    // Handed out for changes so that a caller can append the value of its WHERE clause. That has
    // to come after the last set, because placeholders are matched by position and WHERE follows
    // the SET list.
    db::Params& values() { return values_; }

    // With lat and captured_at set, this gives "lat = ?, captured_at = CAST(? AS TIMESTAMP)", and
    // the bound values are the latitude and then the time.
    std::string assignments() const {
        std::string out;
        for (const auto& [column, expr] : columns_) {
            if (!out.empty()) out += ", ";
            fmt::format_to(std::back_inserter(out), "{} = {}", column, expr);
        }
        return out;
    }
    // Walks the entries in the same order as value_list, which is what pairs each column with its
    // expression. For lat and captured_at the two give "lat, captured_at" and "?, CAST(? AS
    // TIMESTAMP)".
    std::string column_list() const {
        std::string out;
        // Both branches become a string_view, in the second case over the temporary that
        // fmt::format returns. It lives until the append is done, so it must not be kept in a
        // variable of that type.
        for (const auto& c : columns_) out += out.empty() ? c.first : fmt::format(", {}", c.first);
        return out;
    }
    std::string value_list() const {
        std::string out;
        for (const auto& c : columns_) out += out.empty() ? c.second : fmt::format(", {}", c.second);
        return out;
    }

private:
    // Column names and expressions are always literals of this file.
    std::vector<std::pair<std::string_view, std::string_view>> columns_;
    // One entry for each "?" in columns_, in the same order, plus whatever the caller appends for
    // its WHERE clause. Entries made by set_sql have no counterpart here, so the two lists may
    // differ in length.
    db::Params values_;
};

// The present facts of a frame.
void add_image_facts(ColumnWrites& w, const ImageFacts& facts) {
    w.set_if("lat", facts.lat);
    w.set_if("lon", facts.lon);
    w.set_if("rating", facts.rating);
    w.set_if("color_label", facts.color_label);
    w.set_if("edited", facts.edited);
    // The time arrives as text and is cast by the database, so text that is no valid timestamp
    // makes the whole statement fail, not just this column.
    w.set_if("captured_at", facts.captured_at, "CAST(? AS TIMESTAMP)");
    w.set_if("camera_make", facts.camera_make);
    w.set_if("camera_model", facts.camera_model);
    w.set_if("camera_serial", facts.camera_serial);
    w.set_if("lens", facts.lens);
    w.set_if("iso", facts.iso);
    w.set_if("aperture", facts.aperture);
    w.set_if("shutter_speed", facts.shutter_speed);
    w.set_if("focal_mm", facts.focal_mm);
    if (facts.analyzed_now) w.set_sql("analyzed_at", "now()");
    w.set_if("thumbnail_path", facts.thumbnail_path);
    w.set_if("lr_path", facts.lr_path);
    w.set_if("preview_digest", facts.preview_digest);
}

// What the road read of the file: the plain members always, each group
// whole when present.
void add_file_facts(ColumnWrites& w, const FileFacts& facts) {
    w.set("content_hash", db::to_value(facts.content_hash));
    w.set("file_mtime", db::to_value(facts.file_mtime));
    w.set("file_size", db::to_value(facts.file_size));
    w.set("rel_dir", db::to_value(facts.rel_dir));
    w.set("file_ino", db::to_value(facts.file_ino));
    w.set("thumb_version", facts.thumb_version);
    w.set_if("develop_sig", facts.develop_sig);
    // A group is written whole or not at all, so the stored row never mixes one signature from
    // this reading with one from an earlier reading.
    if (const auto& s = facts.signatures) {
        w.set("sidecar_sig", db::to_value(s->sidecar_sig));
        w.set("pixel_sig", db::to_value(s->pixel_sig));
    }
    if (const auto& d = facts.dxo) {
        w.set("dop_sig", d->dop_sig);
        w.set("dxo_pending", d->dxo_pending);
        w.set("dxo_variant", db::to_value(d->dxo_variant));
        w.set("dxo_preview_sig", db::to_value(d->dxo_preview_sig));
    }
    // The basis is written together with the size and geometry it describes. Without this group an
    // update leaves all four columns as they were.
    if (const auto& f = facts.dxo_frame) {
        w.set_sql("frame_basis", "'dxo'");
        w.set("frame_w", f->frame_w);
        w.set("frame_h", f->frame_h);
        w.set("frame_geometry", db::to_value(f->frame_geometry));
    }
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

// Returns how many rows were released: 1 when the photo was placed by a trip, 0 when it was not or
// does not exist. With 0 the given point is not written, so a photo outside any trip keeps its
// coordinates.
Result<std::int64_t> release_trip_placement(db::Connection& conn, std::int64_t id, float lat, float lon) {
    // The whole release, so that the photo stops counting as placed by hand
    // and keeps none of the trip's accuracy or city label; then its own point.
    const auto released = TRY(conn.execute(
        fmt::format("UPDATE images SET {} WHERE id = ? AND trip_id IS NOT NULL", trip_placement::kReleaseAssignments),
        params(id)));
    // The second UPDATE has no trip condition of its own, because the release is expected to end
    // the trip placement. This early return is what keeps it from touching other photos.
    if (released == 0) return released;
    TRY(conn.execute("UPDATE images SET lat = ?, lon = ? WHERE id = ?", params(lat, lon, id)));
    return released;
}

// Name and code are written as a pair, so an absent one clears its column and no code is left
// beside another country's name. COALESCE makes an unset location_manual count as not manual; a
// bare NOT on NULL yields NULL, and the row would be skipped.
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

// True when an update would have no column to set. analyzed_now counts on its own, because it
// writes a time even when no other fact is present.
bool ImageFacts::empty() const {
    return !lat && !lon && !rating && !color_label && !edited && !captured_at && !camera_make && !camera_model &&
           !camera_serial && !lens && !iso && !aperture && !shutter_speed && !focal_mm && !analyzed_now &&
           !thumbnail_path && !lr_path && !preview_digest;
}

Result<> update_image_facts(db::Connection& conn, std::int64_t id, const ImageFacts& facts) {
    ColumnWrites w;
    add_image_facts(w, facts);
    // With no facts the statement would read "SET  WHERE", which is a syntax error, so nothing to
    // write is a success without touching the database.
    if (w.empty()) return ok();
    // The id is bound last, because its placeholder follows the whole SET list.
    w.values().push_back(id);
    TRY(conn.execute(fmt::format("UPDATE images SET {} WHERE id = ?", w.assignments()), w.values()));
    return ok();
}

namespace {

// The columns a new photo's row is created with.
void add_new_image(ColumnWrites& w, const NewImage& image) {
    w.set("lr_id", db::to_value(image.lr_id));
    w.set("session_id", image.session_id);
    w.set_if("catalog", image.catalog.empty() ? std::nullopt : std::optional(image.catalog));
    w.set_if("country", image.country);
    w.set_if("country_code", image.country_code);
    w.set_if("location", image.location);
    add_image_facts(w, image.facts);
    // The row's frame comes either from the plug-in's send or from the file facts, not both: with
    // plugin set, image.file is ignored entirely.
    if (const PluginSend* p = image.plugin) {
        w.set_sql("frame_basis", "'lr_plugin'");
        w.set("frame_edited", db::to_value(p->frame.edited));
        w.set("frame_w", db::to_value(p->frame.frame_w));
        w.set("frame_h", db::to_value(p->frame.frame_h));
        w.set("frame_geometry", db::to_value(p->frame.frame_geometry));
        w.set_if("develop_sig", p->develop_sig);
        // A new thumbnail version comes with display version 0; without one, both columns keep
        // their defaults.
        if (p->thumb_version) {
            w.set("thumb_version", *p->thumb_version);
            w.set_sql("display_version", "0");
        }
    } else {
        add_file_facts(w, image.file);
    }
    if (image.rev) w.set("rev", *image.rev);
    // These are the same frame columns that the plugin branch and the dxo_frame group set, so
    // frame must not be combined with either. A column named twice makes DuckDB refuse the INSERT.
    if (const FrameFacts* f = image.frame) {
        w.set("frame_basis", db::to_value(f->basis));
        w.set("frame_edited", f->edited);
        w.set("frame_w", f->width);
        w.set("frame_h", f->height);
        w.set("frame_geometry", db::to_value(f->geometry));
        w.set("frame_phash", db::to_value(f->phash));
        w.set("master_w", db::to_value(f->master_w));
        w.set("master_h", db::to_value(f->master_h));
        w.set("master_name", db::to_value(f->master_name));
    }
}

}  // namespace

// Expects that the photo has no row yet; unlike insert_image it does not look for one first.
Result<std::int64_t> insert_analysed_image(db::Connection& conn, const NewImage& image) {
    ColumnWrites w;
    add_new_image(w, image);
    auto id = TRY_CTX(fmt::format("insert image {}", image.lr_id),
                      conn.query_i64(fmt::format("INSERT INTO images ({}) VALUES ({}) RETURNING id", w.column_list(),
                                                 w.value_list()),
                                     w.values()));
    if (!id) return fail("insert image {}: no id returned", image.lr_id);
    return *id;
}

// Returns the ids in the order of images, so ids[i] belongs to images[i] whichever statement
// inserted the row. One INSERT is run per shape, so whether the batch is all or nothing depends on
// a transaction held by the caller.
Result<std::vector<std::int64_t>> insert_analysed_images(db::Connection& conn, std::span<const NewImage> images) {
    std::vector<std::int64_t> ids;
    if (images.empty()) return ids;
    // The ids are drawn before the inserts, one per row of range(n), because rows are regrouped
    // below and the order of RETURNING would not tell which photo got which id. Ids drawn for an
    // insert that then fails are simply not used.
    auto drawn = TRY_CTX("draw photo ids", conn.query("SELECT nextval('images_id_seq') FROM range(?)",
                                                      params(static_cast<std::int64_t>(images.size()))));
    TRY_CTX("draw photo ids", drawn.for_each([&](const db::Row& r) {
        ids.push_back(r.i64(0));
        return true;
    }));
    if (ids.size() != images.size()) return fail("draw photo ids: {} of {}", ids.size(), images.size());
    // The rows that set the same columns the same way go in one statement.
    struct Shape {
        // Both texts form the key. The columns alone are not enough: frame_basis may be 'dxo' in
        // one row and 'lr_plugin' in another, as constants inside the value list.
        std::string columns, values;
        std::size_t rows = 0;
        // The values of all rows of this shape, row after row, matching the repeated value groups
        // in the statement.
        db::Params bound;
    };
    std::vector<Shape> shapes;
    // Example: photos 0 and 2 have a latitude and photo 1 has none, all else alike. Photo 0 opens
    // a shape, photo 1 opens a second, and photo 2 joins the first, so two statements insert two
    // rows and one row.
    for (std::size_t i = 0; i < images.size(); ++i) {
        const NewImage& image = images[i];
        ColumnWrites w;
        w.set("id", ids[i]);
        add_new_image(w, image);
        auto columns = w.column_list();
        auto values = w.value_list();
        auto shape = std::find_if(shapes.begin(), shapes.end(),
                                  [&](const Shape& s) { return s.columns == columns && s.values == values; });
        // A linear search is used, so the cost grows with the number of distinct shapes. The
        // iterator is replaced by the one insert returns, since growing the vector invalidates the
        // old one.
        if (shape == shapes.end()) shape = shapes.insert(shapes.end(), Shape{std::move(columns), std::move(values), 0, {}});
        ++shape->rows;
        for (auto& v : w.values()) shape->bound.push_back(std::move(v));
    }
    for (auto& shape : shapes) {
        std::string sql = fmt::format("INSERT INTO images ({}) VALUES ", shape.columns);
        // For two rows with the values "?, ?" this gives "VALUES (?, ?), (?, ?)", four
        // placeholders for the four values in bound.
        for (std::size_t r = 0; r < shape.rows; ++r) fmt::format_to(std::back_inserter(sql), "{}({})", r ? ", " : "",
                                                                     shape.values);
        TRY_CTX(fmt::format("insert {} photos", shape.rows), conn.execute(sql, shape.bound));
    }
    return ids;
}

// ------------------------------------------------------------ by identifier

Result<std::optional<std::int64_t>> find_image_id(db::Connection& conn, std::string_view lr_id) {
    return conn.query_i64("SELECT id FROM images WHERE lr_id = ?", params(lr_id));
}

Result<std::optional<std::string>> image_lr_id(db::Connection& conn, std::int64_t id) {
    return conn.query_str("SELECT lr_id FROM images WHERE id = ?", params(id));
}

// Writes the point alone; country, city and place text stay as they are and need their own calls.
Result<> set_coordinates_unless_manual(db::Connection& conn, std::string_view lr_id, float lat, float lon) {
    TRY(conn.execute("UPDATE images SET lat = ?, lon = ? WHERE lr_id = ? AND NOT COALESCE(location_manual, FALSE)",
                     params(lat, lon, lr_id)));
    return ok();
}

Result<> set_location_unless_manual(db::Connection& conn, std::string_view lr_id, std::string_view location) {
    TRY(conn.execute("UPDATE images SET location = ? WHERE lr_id = ? AND NOT COALESCE(location_manual, FALSE)",
                     params(location, lr_id)));
    return ok();
}

// Fills in a region for photos without a full point: one missing coordinate is enough, while a
// photo with both keeps its place text.
Result<> set_region_unless_manual_or_located(db::Connection& conn, std::string_view lr_id,
                                             std::string_view region) {
    TRY(conn.execute("UPDATE images SET location = ? WHERE lr_id = ? AND NOT COALESCE(location_manual, FALSE) "
                     "AND (lat IS NULL OR lon IS NULL)",
                     params(region, lr_id)));
    return ok();
}

// The second flag is true only when both coordinates are present, the opposite of the condition in
// set_region_unless_manual_or_located.
Result<std::optional<PlaceGuard>> find_place_guard(db::Connection& conn, std::string_view lr_id) {
    auto row = TRY(conn.query_row("SELECT COALESCE(location_manual, FALSE), lat IS NOT NULL AND lon IS NOT NULL "
                                  "FROM images WHERE lr_id = ?",
                                  params(lr_id)));
    if (!row) return std::optional<PlaceGuard>{};
    return std::optional(PlaceGuard{row->boolean(0), row->boolean(1)});
}

// Has no guard for a place set by hand, unlike set_location_unless_manual, and an absent location
// clears the text.
Result<> set_location(db::Connection& conn, std::string_view lr_id, const std::optional<std::string>& location) {
    TRY(conn.execute("UPDATE images SET location = ? WHERE lr_id = ?", params(location, lr_id)));
    return ok();
}

// NULL, '' and a code of blanks all count as missing: COALESCE turns NULL into '', TRIM drops the
// blanks, and NULLIF turns the empty result back into NULL. A stored 'FR' stays. The manual flag
// is not looked at.
Result<> set_country_code_if_missing(db::Connection& conn, std::string_view lr_id, std::string_view code) {
    TRY(conn.execute("UPDATE images SET country_code = ? WHERE lr_id = ? "
                     "AND NULLIF(TRIM(COALESCE(country_code, '')), '') IS NULL",
                     params(code, lr_id)));
    return ok();
}

Result<std::optional<StoredRendering>> find_stored_rendering(db::Connection& conn, std::string_view lr_id) {
    auto row = TRY(conn.query_row("SELECT preview_digest, develop_sig FROM images WHERE lr_id = ?", params(lr_id)));
    if (!row) return std::optional<StoredRendering>{};
    return std::optional(StoredRendering{row->opt_str(0), row->opt_str(1)});
}

Result<> set_preview_digest(db::Connection& conn, std::string_view lr_id, std::string_view digest) {
    TRY(conn.execute("UPDATE images SET preview_digest = ? WHERE lr_id = ?", params(digest, lr_id)));
    return ok();
}

Result<> set_develop_sig(db::Connection& conn, std::string_view lr_id, std::string_view develop_sig) {
    TRY(conn.execute("UPDATE images SET develop_sig = ? WHERE lr_id = ?", params(develop_sig, lr_id)));
    return ok();
}

Result<std::optional<StoredFrame>> find_stored_frame(db::Connection& conn, std::string_view lr_id) {
    auto row = TRY(conn.query_row("SELECT frame_geometry, edited FROM images WHERE lr_id = ?", params(lr_id)));
    if (!row) return std::optional<StoredFrame>{};
    return std::optional(StoredFrame{row->opt_str(0), row->opt_bool(1)});
}

// Basis, size and geometry change in one statement, so no reader sees a geometry beside the basis
// of another rendering.
Result<> set_plugin_frame(db::Connection& conn, std::string_view lr_id, const PluginFrame& frame) {
    TRY(conn.execute("UPDATE images SET frame_basis = 'lr_plugin', frame_edited = ?, frame_w = ?, frame_h = ?, "
                     "frame_geometry = ? WHERE lr_id = ?",
                     params(frame.edited, frame.frame_w, frame.frame_h, frame.frame_geometry, lr_id)));
    return ok();
}

Result<> update_file_facts(db::Connection& conn, std::string_view lr_id, const FileFacts& facts) {
    ColumnWrites w;
    add_file_facts(w, facts);
    w.values().push_back(db::to_value(lr_id));
    TRY(conn.execute(fmt::format("UPDATE images SET {} WHERE lr_id = ?", w.assignments()), w.values()));
    return ok();
}

// Returns the number of rows changed, so 0 tells the caller that no photo has this lr_id. The
// inode is overwritten as given, even with 0; store_walked_file treats 0 differently.
Result<std::int64_t> move_image_file(db::Connection& conn, std::string_view lr_id, const FileLocation& file) {
    return conn.execute(
        "UPDATE images SET lr_path = ?, rel_dir = ?, file_mtime = ?, file_size = ?, file_ino = ? WHERE lr_id = ?",
        params(file.path, file.rel_dir, file.mtime, file.size, file.ino, lr_id));
}

// Fills the inode only where none is known, with NULL and 0 both read as unknown; a known inode is
// never replaced here.
Result<> adopt_file_ino(db::Connection& conn, std::string_view lr_id, std::uint64_t ino) {
    TRY(conn.execute("UPDATE images SET file_ino = ? WHERE lr_id = ? AND COALESCE(file_ino, 0) = 0",
                     params(ino, lr_id)));
    return ok();
}

Result<std::int64_t> store_walked_file(db::Connection& conn, std::string_view lr_id, const FileLocation& file,
                                       std::string_view sidecar_sig, std::string_view dop_sig) {
    // The inode is bound twice, once for the test and once for the value. A walk that reports 0
    // keeps the stored number: with 812 stored, 0 leaves 812, and 900 replaces it.
    return conn.execute(
        "UPDATE images SET lr_path = ?, rel_dir = ?, file_mtime = ?, file_size = ?, "
        "file_ino = CASE WHEN ? = 0 THEN file_ino ELSE ? END, sidecar_sig = ?, dop_sig = ? WHERE lr_id = ?",
        params(file.path, file.rel_dir, file.mtime, file.size, file.ino, file.ino, sidecar_sig, dop_sig, lr_id));
}

Result<std::optional<std::string>> image_thumbnail_path(db::Connection& conn, std::string_view lr_id) {
    return conn.query_str("SELECT thumbnail_path FROM images WHERE lr_id = ?", params(lr_id));
}

Result<bool> thumbnail_path_is_stored(db::Connection& conn, std::string_view path) {
    auto n = TRY(conn.query_i64("SELECT COUNT(*) FROM images WHERE thumbnail_path = ?", params(path)));
    return n.value_or(0) > 0;
}

Result<std::optional<std::string>> image_lr_path(db::Connection& conn, std::string_view lr_id) {
    return conn.query_str("SELECT lr_path FROM images WHERE lr_id = ?", params(lr_id));
}

// Without an ORDER BY, which photo is returned is left open should several rows share the path.
Result<std::optional<std::string>> lr_id_at_path(db::Connection& conn, std::string_view lr_path) {
    return conn.query_str("SELECT lr_id FROM images WHERE lr_path = ? LIMIT 1", params(lr_path));
}

Result<> set_thumb_version(db::Connection& conn, std::string_view lr_id, std::int64_t version) {
    TRY(conn.execute("UPDATE images SET thumb_version = ? WHERE lr_id = ?", params(version, lr_id)));
    return ok();
}

Result<> set_display_version(db::Connection& conn, std::string_view lr_id, std::int64_t version) {
    TRY(conn.execute("UPDATE images SET display_version = ? WHERE lr_id = ?", params(version, lr_id)));
    return ok();
}

Result<> set_cache_versions(db::Connection& conn, std::string_view lr_id, std::int64_t thumb_version,
                            std::int64_t display_version) {
    TRY(conn.execute("UPDATE images SET thumb_version = ?, display_version = ? WHERE lr_id = ?",
                     params(thumb_version, display_version, lr_id)));
    return ok();
}

// Writes many versions with one joined UPDATE instead of one statement per photo. Each lr_id
// should occur once in versions: if two entries match the same row, it is not defined which of
// them wins. An lr_id without a row is passed over.
Result<> set_cache_versions_all(db::Connection& conn, std::span<const CacheVersions> versions) {
    if (versions.empty()) return ok();
    auto tx = TRY(db::Transaction::begin(conn));
    TRY(conn.execute("CREATE OR REPLACE TEMP TABLE cache_versions_fix (lr_id VARCHAR, tv BIGINT, dv BIGINT)"));
    {
        // The appender buffers its rows, so it is closed, with its error checked, before the
        // UPDATE reads the table; otherwise rows could be missing from the join.
        auto app = TRY(db::Appender::create(conn, "cache_versions_fix"));
        for (const auto& v : versions) TRY(app.append_row(v.lr_id, v.thumb_version, v.display_version));
        TRY(app.close());
    }
    TRY(conn.execute("UPDATE images SET thumb_version = f.tv, display_version = f.dv FROM cache_versions_fix f "
                     "WHERE images.lr_id = f.lr_id"));
    TRY(conn.execute("DROP TABLE cache_versions_fix"));
    return tx.commit();
}

// Path and orientation are stored and forgotten together, so an orientation never outlives the
// preview it was read from.
Result<> remember_preview(db::Connection& conn, std::string_view lr_id, std::string_view preview_path,
                          std::int64_t preview_orient) {
    TRY(conn.execute("UPDATE images SET preview_path = ?, preview_orient = ? WHERE lr_id = ?",
                     params(preview_path, preview_orient, lr_id)));
    return ok();
}

Result<> forget_preview(db::Connection& conn, std::string_view lr_id) {
    TRY(conn.execute("UPDATE images SET preview_path = NULL, preview_orient = NULL WHERE lr_id = ?", params(lr_id)));
    return ok();
}

// Without a catalog it counts all photos. An empty catalog is not the same as none: it compares
// with '', and the inserts here store NULL for an empty catalog, so those rows are not counted.
Result<std::int64_t> count_images(db::Connection& conn, std::optional<std::string_view> catalog) {
    auto n = TRY(catalog ? conn.query_i64("SELECT COUNT(*) FROM images WHERE catalog = ?", params(*catalog))
                         : conn.query_i64("SELECT COUNT(*) FROM images"));
    return n.value_or(0);
}

namespace {

// The text of the first column of every row, rows where it is NULL skipped.
Result<std::vector<std::string>> first_texts(db::Connection& conn, std::string_view sql, const db::Params& p) {
    auto rows = TRY(conn.query(sql, p));
    std::vector<std::string> out;
    TRY(rows.for_each([&](const db::Row& r) {
        if (auto text = r.opt_str(0)) out.push_back(std::move(*text));
        return true;
    }));
    return out;
}

}  // namespace

Result<std::vector<std::string>> image_ids(db::Connection& conn, std::optional<std::string_view> catalog) {
    if (catalog) return first_texts(conn, "SELECT lr_id FROM images WHERE catalog = ?", params(*catalog));
    return first_texts(conn, "SELECT lr_id FROM images", {});
}

Result<std::vector<std::pair<std::string, std::string>>> develop_sigs(db::Connection& conn,
                                                                      std::optional<std::string_view> catalog) {
    auto rows = TRY(catalog ? conn.query("SELECT lr_id, develop_sig FROM images WHERE catalog = ? AND "
                                         "develop_sig IS NOT NULL",
                                         params(*catalog))
                            : conn.query("SELECT lr_id, develop_sig FROM images WHERE develop_sig IS NOT NULL"));
    std::vector<std::pair<std::string, std::string>> out;
    TRY(rows.for_each([&](const db::Row& r) {
        auto id = r.opt_str(0);
        auto sig = r.opt_str(1);
        if (id && sig) out.emplace_back(std::move(*id), std::move(*sig));
        return true;
    }));
    return out;
}

// The bound is in seconds since the Unix epoch and is inclusive. Photos never analysed have a NULL
// time, for which the comparison does not hold, so they are left out.
Result<std::vector<std::string>> images_analysed_since(db::Connection& conn, std::optional<std::string_view> catalog,
                                                       std::int64_t since_secs) {
    if (catalog)
        return first_texts(conn,
                           "SELECT lr_id FROM images WHERE catalog = ? AND "
                           "analyzed_at >= CAST(to_timestamp(?) AS TIMESTAMP)",
                           params(*catalog, since_secs));
    return first_texts(conn, "SELECT lr_id FROM images WHERE analyzed_at >= CAST(to_timestamp(?) AS TIMESTAMP)",
                       params(since_secs));
}

// An unset path or folder comes back as an empty string, so the caller cannot tell NULL from '';
// an empty optional means that the photo itself is unknown.
Result<std::optional<FilePlace>> image_file_place(db::Connection& conn, std::string_view lr_id) {
    auto row = TRY(conn.query_row("SELECT COALESCE(lr_path, ''), COALESCE(rel_dir, '') FROM images WHERE lr_id = ?",
                                  params(lr_id)));
    if (!row) return std::optional<FilePlace>{};
    return std::optional(FilePlace{row->str(0), row->str(1)});
}

// An unset session reads as 0 and an unset catalog as ''. pixel_sig stays optional, so a photo
// without a signature can be told from one with an empty signature.
Result<std::optional<KnownImage>> find_known_image(db::Connection& conn, std::string_view lr_id) {
    auto row = TRY(conn.query_row(
        "SELECT COALESCE(catalog,''), COALESCE(session_id,0), pixel_sig FROM images WHERE lr_id = ?", params(lr_id)));
    if (!row) return std::optional<KnownImage>{};
    return std::optional(KnownImage{row->str(0), row->i64(1), row->opt_str(2)});
}

Result<std::optional<ImageHolder>> find_holder(db::Connection& conn, std::string_view lr_id) {
    auto row = TRY(conn.query_row("SELECT COALESCE(catalog,''), COALESCE(lr_path,'') FROM images WHERE lr_id = ?",
                                  params(lr_id)));
    if (!row) return std::optional<ImageHolder>{};
    return std::optional(ImageHolder{row->str(0), row->str(1)});
}

// COALESCE makes a photo without a catalog count as held by ''. It is therefore found when the
// caller asks about a named catalog; with a bare <> the NULL would match nothing and the photo
// would be missed.
Result<std::optional<ImageHolder>> find_holder_elsewhere(db::Connection& conn, std::string_view lr_id,
                                                        std::string_view catalog) {
    auto row = TRY(conn.query_row(
        "SELECT COALESCE(catalog,''), COALESCE(lr_path,'') FROM images WHERE lr_id = ? AND COALESCE(catalog,'') <> ? "
        "LIMIT 1",
        params(lr_id, catalog)));
    if (!row) return std::optional<ImageHolder>{};
    return std::optional(ImageHolder{row->str(0), row->str(1)});
}

// Photos without a folder are listed with an empty one, so the result has one entry per photo of
// the catalog.
Result<std::vector<std::pair<std::string, std::string>>> image_folders(db::Connection& conn,
                                                                       std::string_view catalog) {
    auto rows = TRY(conn.query("SELECT lr_id, COALESCE(rel_dir,'') FROM images WHERE catalog = ?", params(catalog)));
    std::vector<std::pair<std::string, std::string>> out;
    TRY(rows.for_each([&](const db::Row& r) {
        out.emplace_back(r.str(0), r.str(1));
        return true;
    }));
    return out;
}

}  // namespace quillo_core::store
