/*
 * Builds the list of places with their photo counts, and the map points of the places asked for.
 * Both statements start from photos and test boxes through EXISTS, so a photo with many boxes is
 * not counted many times. For the list, each photo is first spread over the keys it can be matched
 * by, then grouped by key. Counts per animal group come from a separate pass and are joined to the
 * rows by place key in C++.
 */
#include "app/home_index/places_sql.h"

#include <charconv>

#include <fmt/format.h>

#include "app/home_index/group_sets.h"
#include "core/review/collections/places.h"
#include "core/review/collections/scope_sections.h"
#include "core/review/collections/species_key.h"

namespace quillo_tauri::server {

namespace coll = quillo_core::collections;
namespace db = quillo_core::db;

namespace {

// A NULL coordinate makes the whole test NULL, which WHERE treats as no match. The bounds
// themselves are included.
constexpr std::string_view kCoordinates =
    "isfinite(i.lat) AND isfinite(i.lon) AND i.lat BETWEEN -90 AND 90 AND i.lon BETWEEN -180 AND 180";

// The scope's photo conditions, its box conditions as one EXISTS, and an
// identified box that passes the floor.
std::string scope_filter(const CardScope& scope) {
    // The two EXISTS tests are independent, so the box that meets the scope's conditions need not
    // be the identified box that passes the floor.
    return scope.clause() + scope.exists_det_clause() +
           " AND EXISTS (SELECT 1 FROM detections d WHERE d.image_id = i.id AND (d.rtdetr_confidence IS NULL OR "
           "d.rtdetr_confidence >= ?) AND " +
           std::string(kIdentifiedSql) + ")";
}

// Follows the order of the question marks in `scope_filter`: photo conditions, box conditions,
// then the floor. `binds` puts the floor in front, where this text has no mark for it, so that
// first value is removed.
ScopeBinds scope_filter_binds(const CardScope& scope, float threshold) {
    ScopeBinds b = scope.binds(threshold);
    b.erase(b.begin());
    append_binds(b, scope.exists_det_binds(threshold));
    b.emplace_back(threshold);
    return b;
}

// Every photo once per match key: own key, country, place key and
// qualified key.
std::string place_relation() {
    const std::string k = coll::place_key_sql("i");
    const std::string base = "(SELECT i.*, " + k + " AS place_k_ FROM images i)";
    // A key used under more than one country code is ambiguous and gets the code added: with
    // photos coded ES and VE, "Valencia" becomes "Valencia (ES)" and "Valencia (VE)". A photo
    // without a code keeps the plain key. The inner query reads all images, so the scope does not
    // change how a place is named.
    const std::string own =
        "CASE WHEN nullif(i.country_code, '') IS NOT NULL AND i.place_k_ IN ( SELECT " + k +
        " FROM images i WHERE nullif(i.country_code, '') IS NOT NULL GROUP BY 1 HAVING count(DISTINCT "
        "upper(i.country_code)) > 1) THEN i.place_k_ || ' (' || upper(i.country_code) || ')' ELSE i.place_k_ END";
    // One row per distinct key: an unambiguous "Lisbon" in Portugal with code PT gives "Lisbon",
    // "Portugal" and "Lisbon (PT)". `list_distinct` also drops NULLs, and it keeps a photo from
    // counting twice under one key when its own key equals the plain one.
    return "(SELECT j.*, unnest(list_distinct([j.place_own_, j.country, j.place_k_, j.place_k_ || ' (' || "
           "upper(j.country_code) || ')'])) AS place_m_ FROM (SELECT i.*, " +
           own + " AS place_own_ FROM " + base + " i) j)";
}

}  // namespace

DashValue places_value(db::Connection& conn, const CardScope& scope,
                       const std::optional<coll::GearGroupMap>& group_map, float threshold) {
    DashValue out{{{"places", nlohmann::json::array()}}, false};
    const std::string rel = place_relation();
    const bool filter = !scope.fams.empty();

    GroupSets sets;
    // The sets serve two ends, the `byGroup` numbers and the count under a family selection, so
    // either one calls for them.
    const bool with_sets = group_map || filter;
    if (with_sets) {
        const coll::GearGroupMap map = group_map.value_or(coll::GearGroupMap{});
        const coll::SectionMap sections = filter ? coll::scope_section_map(conn, scope, map, threshold, &out.failed)
                                                 : coll::SectionMap{};
        // The floor is passed to `group_sets` as its own argument, so it is removed here. The
        // remaining values follow the marks in `extra`: photo conditions, then box conditions.
        ScopeBinds b = scope.binds(threshold);
        b.erase(b.begin());
        append_binds(b, scope.det_binds());
        const std::string extra = " AND " + std::string(kCoordinates) + " AND i.place_k_ IS NOT NULL" +
                                  scope.clause() + scope.det_clause("d") + " AND " + std::string(kIdentifiedSql);
        sets = group_sets(conn, map, sections, rel, "i.place_m_", threshold, extra, b, &out.failed);
    }

    // Country and code are taken only from photos whose own key is this place. The HAVING drops
    // keys that serve merely for matching, such as a country name that is no photo's own key.
    const std::string sql =
        "SELECT i.place_m_ AS place, any_value(i.country) FILTER (WHERE i.place_own_ = i.place_m_) AS country, "
        "any_value(i.country_code) FILTER (WHERE i.place_own_ = i.place_m_) AS cc, avg(i.lat) AS lat, "
        "avg(i.lon) AS lon, count(*) AS photos FROM " +
        rel + " i WHERE " + std::string(kCoordinates) + " AND i.place_k_ IS NOT NULL" + scope_filter(scope) +
        " GROUP BY place HAVING count(*) FILTER (WHERE i.place_own_ = i.place_m_) > 0 ORDER BY photos DESC";
    auto rows = conn.query(sql, to_params(scope_filter_binds(scope, threshold)));
    if (!rows) {
        out.failed = true;
        return out;
    }
    nlohmann::json list = nlohmann::json::array();
    auto read = rows->for_each([&](const db::Row& r) {
        auto place = r.opt_str(0);
        auto photos = r.opt_i64(5);
        if (!place || !photos) return false;
        std::int64_t count = *photos;
        // Under a family selection the photo count is the size of the union: groups holding photos
        // {1,2} and {2,3} give 3, not 4. A place left with none is skipped.
        if (filter) count = static_cast<std::int64_t>(fams_union_len(sets, *place, scope.fams));
        if (filter && count <= 0) return true;
        // Holds every group found at the place, not just the selected ones. A photo can be in
        // several, so these numbers may add up to more than `photos`.
        nlohmann::json by_group = nlohmann::json::object();
        if (auto it = sets.find(*place); it != sets.end())
            for (const auto& [group, ids] : it->second) by_group[group] = ids.size();
        // NULL becomes a JSON null, so the field stays present in the reply.
        auto text = [&](std::size_t col) {
            auto v = r.opt_str(col);
            return v ? nlohmann::json(*v) : nlohmann::json();
        };
        auto num = [&](std::size_t col) {
            auto v = r.opt_f64(col);
            return v ? nlohmann::json(*v) : nlohmann::json();
        };
        list.push_back({{"place", *place},
                        {"country", text(1)},
                        {"cc", text(2)},
                        {"lat", num(3)},
                        {"lon", num(4)},
                        {"photos", count},
                        {"byGroup", std::move(by_group)}});
        return true;
    });
    if (!read) {
        // A failed read gives an empty list, never a part of one.
        out.failed = true;
        return out;
    }
    out.value["places"] = std::move(list);
    return out;
}

DashValue places_photos_value(db::Connection& conn, const CardScope& scope, std::int64_t limit, float threshold) {
    DashValue out{{{"photos", nlohmann::json::array()}}, false};
    if (scope.places.empty()) return out;
    ScopeBinds b = scope_filter_binds(scope, threshold);
    // LIMIT holds the last question mark, so its value goes in after all the filter's values.
    b.emplace_back(limit);
    // Photos without a capture time sort last and are the first to fall beyond the limit.
    auto rows = conn.query("SELECT i.lr_id, i.lat, i.lon, COALESCE(i.thumb_version, 0) FROM images i WHERE " +
                               std::string(kCoordinates) + scope_filter(scope) +
                               " ORDER BY i.captured_at DESC NULLS LAST LIMIT ?",
                           to_params(b));
    if (!rows) {
        out.failed = true;
        return out;
    }
    nlohmann::json list = nlohmann::json::array();
    auto read = rows->for_each([&](const db::Row& r) {
        list.push_back({{"lrId", r.opt_str(0).value_or("")},
                        {"lat", r.opt_f64(1).value_or(0.0)},
                        {"lon", r.opt_f64(2).value_or(0.0)},
                        {"thumbVersion", r.opt_i64(3).value_or(0)}});
        return true;
    });
    if (!read) {
        out.failed = true;
        return out;
    }
    out.value["photos"] = std::move(list);
    return out;
}

}  // namespace quillo_tauri::server
