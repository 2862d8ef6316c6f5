#include "core/trips/trip_apply.h"

#include <cmath>

#include <fmt/format.h>

#include "core/store/detections.h"
#include "core/store/images.h"
#include "core/store/trip_placement.h"

namespace quillo_core::trips {

using db::params;
namespace tp = store::trip_placement;

namespace {

// The scope as a condition appended to a WHERE clause over `i`, with its
// value bound rather than written into the text.
struct ScopeSql {
    std::string condition;
    db::Params values;
};

ScopeSql scope_sql(const ApplyScope& scope) {
    if (auto* one = std::get_if<ApplyScope::One>(&scope.v)) return {" AND i.lr_id = ?", params(one->lr_id)};
    if (auto* since = std::get_if<ApplyScope::Since>(&scope.v)) return {" AND i.id > ?", params(since->image_id)};
    return {};
}

Result<> build_tables(db::Connection& c, const ScopeSql& scope) {
    TRY_CTX("trip_want",
            c.execute(fmt::format("CREATE OR REPLACE TEMP TABLE trip_want AS "
                                  "SELECT image_id, trip_id FROM (SELECT i.id AS image_id, t.id AS trip_id, "
                                  "row_number() OVER (PARTITION BY i.id "
                                  "ORDER BY (t.parent_id IS NULL), date_diff('day', t.start_date, t.end_date), "
                                  "t.id DESC) AS rn "
                                  "FROM images i JOIN trips t ON CAST(i.captured_at AS DATE) BETWEEN t.start_date "
                                  "AND t.end_date AND t.lat IS NOT NULL AND t.lon IS NOT NULL "
                                  "WHERE {}{}) WHERE rn = 1",
                                  tp::kEligible, scope.condition),
                      scope.values));
    TRY_CTX("trip_touched",
            c.execute(fmt::format("CREATE OR REPLACE TEMP TABLE trip_touched AS "
                                  "SELECT i.id FROM images i WHERE i.trip_id IS NOT NULL{} "
                                  "AND NOT EXISTS (SELECT 1 FROM trip_want w WHERE w.image_id = i.id) "
                                  "UNION "
                                  "SELECT i.id FROM trip_want w JOIN trips t ON t.id = w.trip_id "
                                  "JOIN images i ON i.id = w.image_id "
                                  "WHERE i.trip_id IS DISTINCT FROM t.id OR i.lat IS DISTINCT FROM t.lat "
                                  "OR i.lon IS DISTINCT FROM t.lon OR i.location_accuracy_m IS DISTINCT FROM t.accuracy_m "
                                  "OR i.location IS DISTINCT FROM {} OR i.country IS DISTINCT FROM t.country "
                                  "OR i.country_code IS DISTINCT FROM t.country_code "
                                  "OR NOT COALESCE(i.location_manual, FALSE)",
                                  scope.condition, tp::kTripLocation),
                      scope.values));
    return ok();
}

Result<> write_placements(db::Connection& c) {
    TRY_CTX("release", c.execute(fmt::format("UPDATE images SET {} WHERE id IN (SELECT id FROM trip_touched) "
                                             "AND trip_id IS NOT NULL AND id NOT IN (SELECT image_id FROM trip_want)",
                                             tp::kReleaseAssignments)));
    // The pre-trip columns are captured only at a photo's first placement,
    // from what it carries then; a move to another trip keeps them. The
    // rows to write come as one derived table: joined table by table in the
    // UPDATE's own FROM, DuckDB plans the update tens of times slower.
    TRY_CTX("place",
            c.execute(fmt::format(
                "UPDATE images SET "
                "pre_trip_location = CASE WHEN images.trip_id IS NULL THEN images.location ELSE images.pre_trip_location END, "
                "pre_trip_country = CASE WHEN images.trip_id IS NULL THEN images.country ELSE images.pre_trip_country END, "
                "pre_trip_country_code = CASE WHEN images.trip_id IS NULL THEN images.country_code "
                "ELSE images.pre_trip_country_code END, "
                "lat = t.lat, lon = t.lon, location_accuracy_m = t.accuracy_m, geo_city = NULL, "
                "location = t.location, country = t.country, country_code = t.country_code, "
                "location_manual = TRUE, trip_id = t.id "
                "FROM (SELECT w.image_id, t.id, t.lat, t.lon, t.accuracy_m, {} AS location, t.country, "
                "t.country_code FROM trip_want w JOIN trips t ON t.id = w.trip_id "
                "WHERE w.image_id IN (SELECT id FROM trip_touched)) t "
                "WHERE images.id = t.image_id",
                tp::kTripLocation)));
    TRY_CTX("clear verdicts",
            c.execute("UPDATE detections SET candidates_geo = NULL WHERE image_id IN (SELECT id FROM trip_touched)"));
    return ok();
}

}  // namespace

Result<bool> anything_to_apply(db::Connection& conn) {
    auto any = TRY(conn.query_row(
        "SELECT EXISTS (SELECT 1 FROM trips) OR EXISTS (SELECT 1 FROM images WHERE trip_id IS NOT NULL)"));
    return any && any->boolean(0);
}

Result<std::vector<std::string>> apply(db::Connection& writer, const ApplyScope& scope) {
    // 1. A library that never had a trip has nothing to place or give back.
    if (!TRY(anything_to_apply(writer))) return std::vector<std::string>{};

    // 2.–5. One transaction: a pass that stopped part-way would leave
    // photos that already match their trip with stale geographic rankings,
    // which no later pass would see as changed.
    const ScopeSql sql = scope_sql(scope);
    std::vector<std::string> changed;
    {
        auto tx = TRY(db::Transaction::begin(writer));
        TRY(build_tables(writer, sql));
        auto rows = TRY(TRY(writer.query("SELECT i.lr_id FROM images i JOIN trip_touched x ON x.id = i.id "
                                         "WHERE i.lr_id IS NOT NULL"))
                            .rows());
        changed.reserve(rows.size());
        for (const auto& r : rows) changed.push_back(r.str(0));
        if (!changed.empty()) TRY(write_placements(writer));
        TRY(tx.commit());
    }
    // 6.
    TRY(writer.exec("DROP TABLE IF EXISTS trip_want; DROP TABLE IF EXISTS trip_touched;"));
    return changed;
}

Result<bool> release_for_gps(db::Connection& conn, std::string_view lr_id, std::optional<float> lat,
                             std::optional<float> lon) {
    // 1. Only a real position takes a photo off its trip.
    if (!lat || !lon || !std::isfinite(*lat) || !std::isfinite(*lon) || std::abs(*lat) > 90 || std::abs(*lon) > 180)
        return false;
    // 2. The release, then 3. the photo's own point and a fresh ranking.
    auto id = TRY(conn.query_i64("SELECT id FROM images WHERE lr_id = ? AND trip_id IS NOT NULL", params(lr_id)));
    if (!id) return false;
    if (TRY(store::release_trip_placement(conn, *id, *lat, *lon)) == 0) return false;
    TRY(store::clear_geo_verdicts(conn, *id));
    return true;
}

}  // namespace quillo_core::trips
