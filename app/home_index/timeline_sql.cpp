/*
 * Builds the timeline JSON from one grouped query for the dated buckets and two counts for the
 * photos off the axis, undated or implausibly late. SQL text and bind lists come from separate
 * helpers that must keep the same order, since placeholders are positional. With a group map or a
 * families list, id sets per bucket and group are loaded first; they fill `byGroup`, and a
 * families list also makes them the source of the photo counts. Read errors are gathered in one
 * failed flag while the value is still filled in.
 */
#include "app/home_index/timeline_sql.h"

#include "core/review/collections/places.h"
#include "core/review/collections/scope_sections.h"
#include "core/review/collections/species_key.h"

namespace quillo_tauri::server {

namespace coll = quillo_core::collections;
namespace db = quillo_core::db;

namespace {

// True for a capture time more than one day after the session's start, or after the current time
// when no start is found. COALESCE keeps the right side non-null, so for a dated photo NOT gives
// the exact complement. With a start of 1 May 10:00, a photo of 2 May 10:00 is still plausible and
// one a second later is not.
constexpr std::string_view kImplausible =
    "(i.captured_at > COALESCE((SELECT s_ic_.started_at FROM sessions s_ic_ WHERE s_ic_.id = i.session_id), "
    "CAST(now() AS TIMESTAMP)) + INTERVAL 1 DAY)";

std::string scope_filter(const CardScope& scope) {
    return scope.clause() + scope.exists_det_clause() +
           " AND EXISTS (SELECT 1 FROM detections d WHERE d.image_id = i.id AND (d.rtdetr_confidence IS NULL OR "
           "d.rtdetr_confidence >= ?) AND " +
           std::string(kIdentifiedSql) + ")";
}

// Follows the placeholder order of `scope_filter`: clause, detection clause, then the confidence
// threshold inside EXISTS. The first value of `scope.binds` is dropped, so a change to either
// function must be matched in the other.
ScopeBinds scope_filter_binds(const CardScope& scope, float threshold) {
    ScopeBinds b = scope.binds(threshold);
    b.erase(b.begin());
    append_binds(b, scope.exists_det_binds(threshold));
    b.emplace_back(threshold);
    return b;
}

ScopeBinds set_binds(const CardScope& scope, float threshold) {
    ScopeBinds b = scope.binds(threshold);
    b.erase(b.begin());
    append_binds(b, scope.det_binds());
    return b;
}

}  // namespace

std::uint64_t timeline_off_axis_count(db::Connection& conn, const CardScope& scope,
                                      const std::vector<std::string>& fams,
                                      const std::optional<coll::GearGroupMap>& groups,
                                      const coll::SectionMap& sections, std::string_view condition, float threshold,
                                      bool* failed) {
    if (fams.empty()) {
        // `condition` is joined without parentheses and brings no binds, so it must hold no
        // placeholder, and a top-level OR needs its own parentheses.
        auto n = conn.query_i64("SELECT count(*) FROM images i WHERE " + std::string(condition) + scope_filter(scope),
                                to_params(scope_filter_binds(scope, threshold)));
        if (!n) {
            if (failed) *failed = true;
            return 0;
        }
        return static_cast<std::uint64_t>(std::max<std::int64_t>(0, n->value_or(0)));
    }
    if (!groups) return 0;
    const std::string extra = " AND " + std::string(condition) + " " + scope.clause() + scope.det_clause("d") +
                              " AND " + std::string(kIdentifiedSql);
    // The constant 'u' puts the matching photos in a single bucket, read back below under the same
    // key.
    const auto sets =
        group_sets(conn, *groups, sections, "images", "'u'", threshold, extra, set_binds(scope, threshold), failed);
    return fams_union_len(sets, "u", fams);
}

DashValue timeline_value(db::Connection& conn, const CardScope& scope,
                         const std::optional<coll::GearGroupMap>& group_map, std::string_view format,
                         float threshold) {
    DashValue out;
    const bool filter = !scope.fams.empty();
    const bool with_sets = group_map || filter;
    // A families filter without a group map gets an empty map, so `*map` is engaged wherever it is
    // dereferenced below.
    const std::optional<coll::GearGroupMap> map =
        with_sets ? std::optional<coll::GearGroupMap>(group_map.value_or(coll::GearGroupMap{})) : std::nullopt;
    const coll::SectionMap sections =
        filter ? coll::scope_section_map(conn, scope, *map, threshold, &out.failed) : coll::SectionMap{};
    // `format` is one of the two fixed texts above.
    const std::string bucket = "strftime(i.captured_at, '" + std::string(format) + "')";

    GroupSets sets;
    if (with_sets) {
        const std::string extra = " AND i.captured_at IS NOT NULL AND NOT " + std::string(kImplausible) +
                                  scope.clause() + scope.det_clause("d") + " AND " + std::string(kIdentifiedSql);
        sets = group_sets(conn, *map, sections, "images", bucket, threshold, extra, set_binds(scope, threshold),
                          &out.failed);
    }

    nlohmann::json list = nlohmann::json::array();
    std::uint64_t dated = 0;
    // Counts per bucket and place, then keeps the top place of each bucket beside the bucket's
    // whole total. With 5 photos at A and 3 at B, the row reads total 8, place A; equal counts are
    // settled by place order.
    const std::string sql =
        "WITH par_jour_lieu AS ( SELECT " + bucket + " AS m, " + coll::place_key_sql("i") +
        " AS place, count(*) AS n FROM images i WHERE i.captured_at IS NOT NULL AND NOT " + std::string(kImplausible) +
        scope_filter(scope) +
        " GROUP BY 1, 2 ), classe AS ( SELECT m, place, sum(n) OVER (PARTITION BY m) AS total, row_number() OVER "
        "(PARTITION BY m ORDER BY n DESC NULLS LAST, place) AS rk FROM par_jour_lieu ) SELECT m, total, place FROM "
        "classe WHERE rk = 1 ORDER BY m";
    auto rows = conn.query(sql, to_params(scope_filter_binds(scope, threshold)));
    bool read_ok = static_cast<bool>(rows);
    if (rows) {
        auto read = rows->for_each([&](const db::Row& r) {
            auto m = r.opt_str(0);
            auto total = r.opt_i64(1);
            if (!m || !total) return false;
            std::int64_t photos = filter ? static_cast<std::int64_t>(fams_union_len(sets, *m, scope.fams)) : *total;
            // The query does not count by family, so a bucket can come back with no photo of the
            // chosen families; it is left out.
            if (filter && photos <= 0) return true;
            nlohmann::json by_group = nlohmann::json::object();
            if (auto it = sets.find(*m); it != sets.end())
                for (const auto& [group, ids] : it->second) by_group[group] = ids.size();
            auto place = r.opt_str(2);
            list.push_back({{"key", *m},
                            {"photos", photos},
                            {"place", place ? nlohmann::json(*place) : nlohmann::json()},
                            {"byGroup", std::move(by_group)}});
            if (photos > 0) dated += static_cast<std::uint64_t>(photos);
            return true;
        });
        read_ok = static_cast<bool>(read);
    }
    // A read that broke off may have filled part of the list, so list and sum are cleared together
    // and stay consistent.
    if (!read_ok) {
        out.failed = true;
        list = nlohmann::json::array();
        dated = 0;
    }

    const CardScope all = scope.without_period();
    const auto undated = timeline_off_axis_count(conn, all, scope.fams, map, sections, "i.captured_at IS NULL",
                                                 threshold, &out.failed);
    // The explicit null test keeps this count apart from the undated one, as comparing a null date
    // yields null rather than false.
    const auto late = timeline_off_axis_count(conn, all, scope.fams, map, sections,
                                              "i.captured_at IS NOT NULL AND " + std::string(kImplausible), threshold,
                                              &out.failed);
    out.value = {{"buckets", std::move(list)}, {"dated", dated}, {"undated", undated}, {"implausible", late}};
    return out;
}

}  // namespace quillo_tauri::server
