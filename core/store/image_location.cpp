/*
 * Reads, clears, hand-sets and restores the location columns of one `images` row, one SQL
 * statement per call. For undo, the value read_location returns before a change is what
 * restore_location writes back later. These work on the row id, so a caller holding an lr_id
 * resolves it first with image_id_by_lr_id; clear_geo_candidates takes the lr_id itself. An UPDATE
 * that matches no row still returns success, because the counts are dropped.
 */
#include "core/store/image_location.h"

namespace quillo_core::store {

namespace {
// Narrows to the precision the point is stored in, so an undo gives back the same value: a stored
// 48.1 is read as the double 48.0999984741 and narrows to the same float again. An absent
// coordinate stays absent and is written as NULL.
std::optional<float> single(const std::optional<double>& v) {
    if (!v) return std::nullopt;
    return static_cast<float>(*v);
}
}  // namespace

Result<std::optional<std::int64_t>> image_id_by_lr_id(db::Connection& conn, std::string_view lr_id) {
    auto row = TRY(conn.query_row("SELECT id FROM images WHERE lr_id = ?", db::params(lr_id)));
    if (!row) return std::optional<std::int64_t>();
    return row->opt_i64(0);
}

Result<StoredLocation> read_location(db::Connection& conn, std::int64_t image_id) {
    // The getters below go by position, so the column list and the indexes must change together.
    // COALESCE turns a NULL flag into false before boolean(6) reads it.
    auto row = TRY(conn.query_row(
        "SELECT lat, lon, location, country, country_code, location_accuracy_m, COALESCE(location_manual, FALSE), "
        "trip_id, pre_trip_location, pre_trip_country, pre_trip_country_code FROM images WHERE id = ?",
        db::params(image_id)));
    // This equals what a row without any location gives, so a caller cannot tell the two apart
    // from the result.
    if (!row) return StoredLocation{};
    const auto& r = *row;
    StoredLocation s;
    s.lat = r.opt_f64(0);
    s.lon = r.opt_f64(1);
    s.location = r.opt_str(2);
    s.country = r.opt_str(3);
    s.country_code = r.opt_str(4);
    s.accuracy_m = r.opt_i64(5);
    s.manual = r.boolean(6);
    s.trip_id = r.opt_i64(7);
    s.pre_trip_location = r.opt_str(8);
    s.pre_trip_country = r.opt_str(9);
    s.pre_trip_country_code = r.opt_str(10);
    return s;
}

Result<> restore_location(db::Connection& conn, std::int64_t image_id, const StoredLocation& s) {
    TRY(conn.execute("UPDATE images SET geo_city = NULL, lat = ?, lon = ?, location = ?, country = ?, "
                     "country_code = ?, location_accuracy_m = ?, location_manual = ?, trip_id = ?, "
                     "pre_trip_location = ?, pre_trip_country = ?, pre_trip_country_code = ? WHERE id = ?",
                     db::params(single(s.lat), single(s.lon), s.location, s.country, s.country_code, s.accuracy_m,
                                s.manual, s.trip_id, s.pre_trip_location, s.pre_trip_country,
                                s.pre_trip_country_code, image_id)));
    return {};
}

Result<> clear_location(db::Connection& conn, std::int64_t image_id) {
    // The right-hand sides of an UPDATE see the row as it was, so location_manual is computed from
    // the old trip_id although the same statement sets that to NULL. With trip_id 7 the flag
    // becomes TRUE; with none it becomes FALSE. Clearing trip_id in an earlier statement would
    // make it FALSE for both.
    TRY(conn.execute("UPDATE images SET geo_city = NULL, lat = NULL, lon = NULL, location = NULL, country = NULL, "
                     "country_code = NULL, location_accuracy_m = NULL, location_manual = (trip_id IS NOT NULL), "
                     "trip_id = NULL, pre_trip_location = NULL, pre_trip_country = NULL, "
                     "pre_trip_country_code = NULL WHERE id = ?",
                     db::params(image_id)));
    return {};
}

Result<> place_by_hand(db::Connection& conn, std::int64_t image_id, float lat, float lon,
                       const std::optional<std::string>& label, const std::optional<std::string>& country,
                       const std::optional<std::string>& code, std::int64_t accuracy_m) {
    TRY(conn.execute("UPDATE images SET geo_city = NULL, lat = ?, lon = ?, location = ?, country = ?, "
                     "country_code = ?, location_accuracy_m = ?, location_manual = TRUE, trip_id = NULL, "
                     "pre_trip_location = NULL, pre_trip_country = NULL, pre_trip_country_code = NULL WHERE id = ?",
                     db::params(lat, lon, label, country, code, accuracy_m, image_id)));
    return {};
}

Result<> clear_geo_candidates(db::Connection& conn, std::string_view lr_id) {
    // Only the column is emptied, the detection rows stay. For an unknown lr_id the subquery
    // yields NULL, which equals no image_id, so nothing changes.
    TRY(conn.execute("UPDATE detections SET candidates_geo = NULL "
                     "WHERE image_id = (SELECT id FROM images WHERE lr_id = ?)",
                     db::params(lr_id)));
    return {};
}

}  // namespace quillo_core::store
