#include "core/store/source_metadata.h"

#include <fmt/format.h>

#include "core/store/trip_placement.h"
#include "core/support/best_effort.h"

namespace quillo_core::store {

using db::params;

namespace {

// The photos of the catalog whose source point is on the globe and differs
// from the stored one, unless placed by hand. Compared with the old points,
// so it must run before they move.
constexpr std::string_view kMovedPhotos =
    "SELECT images.id FROM images JOIN meta_upd u ON images.lr_id = u.lr_id WHERE images.catalog = ? "
    "AND isfinite(u.lat) AND isfinite(u.lon) AND u.lat BETWEEN -90 AND 90 AND u.lon BETWEEN -180 AND 180 "
    "AND NOT COALESCE(images.location_manual, FALSE) AND (images.lat IS NULL OR images.lon IS NULL "
    "OR abs(images.lat - u.lat) > 0.00001 OR abs(images.lon - u.lon) > 0.00001)";

Result<> fill_temp_table(db::Connection& conn, std::span<const SourceFactsRow> rows) {
    // A table left by an earlier call that failed half-way goes first.
    TRY(conn.execute("DROP TABLE IF EXISTS meta_upd"));
    TRY(conn.execute("CREATE TEMP TABLE meta_upd (lr_id VARCHAR, camera_make VARCHAR, camera_model VARCHAR, "
                     "lens VARCHAR, focal_mm DOUBLE, iso VARCHAR, aperture VARCHAR, shutter_speed VARCHAR, "
                     "captured_at VARCHAR, lat FLOAT, lon FLOAT, camera_serial VARCHAR, rating INTEGER, "
                     "color_label VARCHAR)"));
    auto app = TRY(db::Appender::create(conn, "meta_upd"));
    for (const auto& r : rows) {
        std::optional<double> lat, lon;
        if (r.lat && r.lon) lat = *r.lat, lon = *r.lon;
        std::optional<std::int64_t> rating;
        if (r.rating) rating = *r.rating;
        TRY(app.append_row(r.lr_id, r.camera_make, r.camera_model, r.lens, r.focal_mm, r.iso, r.aperture,
                           r.shutter_speed, r.captured_at, lat, lon, r.camera_serial, rating, r.color_label));
    }
    return app.close();
}

}  // namespace

Result<SourceFactsOutcome> apply_source_facts(db::Connection& conn, std::string_view catalog,
                                              std::span<const SourceFactsRow> rows, bool overwrite_labels) {
    TRY_CTX("fill meta_upd", fill_temp_table(conn, rows));
    SourceFactsOutcome out;

    const std::string_view labels =
        overwrite_labels ? "rating = u.rating, color_label = u.color_label, "
                         : "rating = COALESCE(u.rating, images.rating), "
                           "color_label = COALESCE(u.color_label, images.color_label), ";
    out.updated = TRY_CTX(
        "update facts",
        conn.execute(fmt::format(
                         "UPDATE images SET {}"
                         "camera_make   = COALESCE(u.camera_make,   images.camera_make), "
                         "camera_model  = COALESCE(u.camera_model,  images.camera_model), "
                         "lens          = COALESCE(u.lens,          images.lens), "
                         "focal_mm      = COALESCE(u.focal_mm,      images.focal_mm), "
                         "iso           = COALESCE(u.iso,           images.iso), "
                         "aperture      = COALESCE(u.aperture,      images.aperture), "
                         "shutter_speed = COALESCE(u.shutter_speed, images.shutter_speed), "
                         "camera_serial = COALESCE(u.camera_serial, images.camera_serial), "
                         "captured_at   = COALESCE(TRY_CAST(u.captured_at AS TIMESTAMP), images.captured_at) "
                         "FROM meta_upd u WHERE images.lr_id = u.lr_id AND images.catalog = ?",
                         labels),
                     params(catalog)));

    // A photo the trip logic placed gets its own point back: the trip
    // placement is undone before the points are compared.
    TRY_CTX("release trips",
            conn.execute(fmt::format("UPDATE images SET {} "
                                     "FROM meta_upd u WHERE images.lr_id = u.lr_id AND images.catalog = ? "
                                     "AND images.trip_id IS NOT NULL AND isfinite(u.lat) AND isfinite(u.lon) "
                                     "AND u.lat BETWEEN -90 AND 90 AND u.lon BETWEEN -180 AND 180",
                                     store::trip_placement::kReleaseAssignments),
                         params(catalog)));

    // The verdicts go while the selection still sees the old points.
    TRY_CTX("clear verdicts",
            conn.execute(fmt::format("UPDATE detections SET candidates_geo = NULL WHERE image_id IN ({})", kMovedPhotos),
                         params(catalog)));
    out.moved = TRY_CTX(
        "move points",
        conn.execute(fmt::format("UPDATE images SET lat = u.lat, lon = u.lon, country = NULL, country_code = NULL, "
                                 "geo_city = NULL FROM meta_upd u WHERE images.lr_id = u.lr_id AND images.id IN ({})",
                                 kMovedPhotos),
                     params(catalog)));

    // A table left behind is dropped by the next call; the updates stand.
    best_effort(conn.execute("DROP TABLE IF EXISTS meta_upd"), "source facts: meta_upd not dropped");
    return out;
}

}  // namespace quillo_core::store
