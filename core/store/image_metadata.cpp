/*
 * Writes pushed metadata to `images`, one UPDATE per call, keyed by lr_id. The statements that
 * touch the place carry their guards in the WHERE clause, so a protected photo is skipped without
 * an error and no read is needed beforehand. An unknown lr_id likewise changes nothing and
 * succeeds; only the functions that return a row count let the caller notice.
 */
#include "core/store/image_metadata.h"

#include <fmt/format.h>

namespace quillo_core::store::image_metadata {

using db::params;

// Both columns are written together: an absent label stores NULL and so removes the old one. A
// count of 0 means no row has this lr_id.
Result<std::int64_t> set_rating_label(db::Connection& conn, std::string_view lr_id, std::int32_t rating,
                                      const std::optional<std::string>& label) {
    return conn.execute("UPDATE images SET rating = ?, color_label = ? WHERE lr_id = ?", params(rating, label, lr_id));
}

Result<> set_path(db::Connection& conn, std::string_view lr_id, std::string_view path) {
    TRY(conn.execute("UPDATE images SET lr_path = ? WHERE lr_id = ?", params(path, lr_id)));
    return ok();
}

Result<> set_captured_at(db::Connection& conn, std::string_view lr_id, std::string_view text) {
    // The database parses the text. If it cannot be read as a timestamp, the statement fails, the
    // error is returned and the old time stays.
    TRY(conn.execute("UPDATE images SET captured_at = CAST(? AS TIMESTAMP) WHERE lr_id = ?", params(text, lr_id)));
    return ok();
}

Result<> set_point(db::Connection& conn, std::string_view lr_id, float lat, float lon) {
    // The point is bound twice, to set it and to compare it. With (48.5, 2.25) stored, pushing the
    // same pair matches no row and keeps country and label; pushing (48.5, 2.5) replaces the point
    // and drops them. IS DISTINCT FROM counts NULL as a value, so a photo without a point gets its
    // first one, where <> would skip it. COALESCE likewise keeps a NULL flag from excluding the
    // row.
    TRY(conn.execute("UPDATE images SET geo_city = NULL, lat = ?, lon = ?, country_code = NULL, country = NULL, "
                     "location = NULL WHERE lr_id = ? AND NOT COALESCE(location_manual, FALSE) "
                     "AND (lat IS DISTINCT FROM ? OR lon IS DISTINCT FROM ?)",
                     params(lat, lon, lr_id, lat, lon)));
    return ok();
}

Result<> set_lat(db::Connection& conn, std::string_view lr_id, float lat) {
    // There is no comparison with the stored value here, so pushing the same latitude again still
    // queues the label.
    TRY(conn.execute("UPDATE images SET geo_city = NULL, lat = ? WHERE lr_id = ? AND NOT COALESCE(location_manual, FALSE)",
                     params(lat, lr_id)));
    return ok();
}

Result<> set_lon(db::Connection& conn, std::string_view lr_id, float lon) {
    TRY(conn.execute("UPDATE images SET lon = ? WHERE lr_id = ? AND NOT COALESCE(location_manual, FALSE)",
                     params(lon, lr_id)));
    return ok();
}

Result<std::int64_t> clear_absent_gps(db::Connection& conn, std::string_view lr_id, bool country_absent) {
    // Half a point is enough to match, and both halves go. A photo with no coordinate is left
    // alone, so a repeated call returns 0 and country_absent has no effect on it.
    return conn.execute("UPDATE images SET lat = NULL, lon = NULL, geo_city = NULL, location = NULL, "
                        "country_code = NULL, country = CASE WHEN ? THEN NULL ELSE country END "
                        "WHERE lr_id = ? AND NOT COALESCE(location_manual, FALSE) AND trip_id IS NULL "
                        "AND (lat IS NOT NULL OR lon IS NOT NULL)",
                        params(country_absent, lr_id));
}

Result<std::int64_t> clear_absent_country(db::Connection& conn, std::string_view lr_id) {
    // Requiring lat to be NULL keeps the country of a photo that still has a latitude. The last
    // condition makes a repeated call return 0; place text alone does not make a row match.
    return conn.execute("UPDATE images SET country = NULL, country_code = NULL, location = NULL "
                        "WHERE lr_id = ? AND NOT COALESCE(location_manual, FALSE) AND trip_id IS NULL "
                        "AND lat IS NULL AND (country IS NOT NULL OR country_code IS NOT NULL)",
                        params(lr_id));
}

Result<> set_country(db::Connection& conn, std::string_view lr_id, std::string_view country) {
    TRY(conn.execute("UPDATE images SET country = ? WHERE lr_id = ? AND NOT COALESCE(location_manual, FALSE)",
                     params(country, lr_id)));
    return ok();
}

Result<> set_edited(db::Connection& conn, std::string_view lr_id, bool edited) {
    TRY(conn.execute("UPDATE images SET edited = ? WHERE lr_id = ?", params(edited, lr_id)));
    return ok();
}

Result<> set_camera_fact(db::Connection& conn, std::string_view lr_id, CameraFact fact, std::string_view value) {
    // The column comes from this fixed list, never from the request.
    std::string_view column;
    // A column name cannot be bound as a parameter, so it is formatted into the SQL while the
    // value stays bound. A new enumerator needs its case here: without one the column stays empty
    // and the statement does not parse.
    switch (fact) {
        case CameraFact::camera_make: column = "camera_make"; break;
        case CameraFact::camera_model: column = "camera_model"; break;
        case CameraFact::lens: column = "lens"; break;
        case CameraFact::iso: column = "iso"; break;
        case CameraFact::aperture: column = "aperture"; break;
        case CameraFact::shutter_speed: column = "shutter_speed"; break;
    }
    TRY(conn.execute(fmt::format("UPDATE images SET {} = ? WHERE lr_id = ?", column), params(value, lr_id)));
    return ok();
}

Result<> set_focal_mm(db::Connection& conn, std::string_view lr_id, double mm) {
    TRY(conn.execute("UPDATE images SET focal_mm = ? WHERE lr_id = ?", params(mm, lr_id)));
    return ok();
}

}  // namespace quillo_core::store::image_metadata
