/*
 * Reads the two gear cards from the database: rows of gear, photo, group and day for one, figures
 * per gear for the other. When the scope names families, both first run the section vote, so that
 * a species' boxes go together, and then drop the rows of other groups here and not in SQL. A
 * failed statement or an unreadable row turns the whole answer into an error value marked failed,
 * so a partial card is not returned.
 */
#include "app/home_index/gear_sql.h"

#include <cmath>
#include <map>
#include <set>
#include <unordered_set>
#include <tuple>
#include <unordered_map>

#include "app/home_index/group_sets.h"
#include "core/home_index/gear_agg.h"
#include "core/home_index/home_index.h"
#include "core/review/collections/scope_sections.h"
#include "core/review/collections/species_key.h"
#include "core/taxonomy/taxonomy_db.h"

namespace quillo_tauri::server {

namespace coll = quillo_core::collections;
namespace db = quillo_core::db;

// gear_expr becomes part of the statement's text, so it has to be a fixed column expression, as
// the callers pass, and not text from a request.
DashValue gear_rows_value(db::Connection& conn, const CardScope& scope, std::string_view gear_expr,
                          const coll::GearGroupMap& groups, float threshold) {
    const bool filter = !scope.fams.empty();
    bool vote_failed = false;
    // Without a families filter the vote is skipped and the map stays empty, which leaves a row's
    // group to its own class and family.
    const coll::SectionMap sections =
        filter ? coll::scope_section_map(conn, scope, groups, threshold, &vote_failed) : coll::SectionMap{};
    const std::string g(gear_expr);
    // JSON is read through TRY: one malformed text would fail the statement.
    const std::string sql =
        "SELECT gear, iid, acls, tcls, tfam, day, sci FROM (SELECT " + g +
        " AS gear, d.image_id AS iid, coalesce(d.animal_class, '') AS acls, "
        "TRY(json_extract_string(COALESCE(NULLIF(d.candidates_geo,'[]'), d.candidates), "
        "['$[0].taxonomy.genus','$[0].taxonomy.species','$[0].label','$[0].taxonomy.class','$[0].taxonomy.family',"
        "'$[0].commonName','$[0].confidence'])) AS top_j_, "
        "TRY(json_extract_string(d.validated_taxonomy, ['$.class','$.family'])) AS vt_j_, "
        "coalesce(coalesce(nullif(trim(vt_j_[1]), ''), nullif(trim(top_j_[4]), '')), '') AS tcls, "
        "coalesce(coalesce(nullif(trim(vt_j_[2]), ''), nullif(trim(top_j_[5]), '')), '') AS tfam, "
        "strftime(i.captured_at, '%Y-%m-%d') AS day, " +
        (sections.empty() ? std::string("CAST(NULL AS VARCHAR)") : coll::species_key_from_top_sql()) +
        " AS sci FROM detections d JOIN images i ON i.id = d.image_id WHERE " + g + " IS NOT NULL AND trim(" + g +
        ") <> '' AND i.captured_at IS NOT NULL AND (d.rtdetr_confidence IS NULL OR d.rtdetr_confidence >= ?)" +
        scope.full_clause() + " AND " + std::string(kIdentifiedSql) + ")";
    // Positional binds: the threshold's placeholder comes before those of the scope's clause in
    // the text above.
    ScopeBinds binds = scope.binds(threshold);
    append_binds(binds, scope.det_binds());

    auto error = [](std::string message) {
        return DashValue{{{"error", std::move(message)},
                          {"gears", nlohmann::json::array()},
                          {"groups", nlohmann::json::array()},
                          {"rows", nlohmann::json::array()}},
                         true};
    };
    // Tested before the statement runs: with an incomplete section map, rows could be filtered
    // into the wrong group.
    if (vote_failed) return error("the families filter could not be read");
    auto rows = conn.query(sql, to_params(binds));
    if (!rows) return error(rows.error().to_string());

    nlohmann::json gears = nlohmann::json::array(), names = nlohmann::json::array(), out = nlohmann::json::array();
    std::unordered_map<std::string, std::uint64_t> gear_pos, group_pos;
    // The key is gear, photo and group. Three boxes of one group on a photo give one row; boxes of
    // two groups give two.
    std::set<std::tuple<std::uint64_t, std::int64_t, std::uint64_t>> seen;
    bool bad_row = false;
    auto read = rows->for_each([&](const db::Row& r) {
        auto gear = r.opt_str(0);
        auto iid = r.opt_i64(1);
        auto acls = r.opt_str(2);
        auto tcls = r.opt_str(3);
        auto tfam = r.opt_str(4);
        if (!gear || !iid || !acls || !tcls || !tfam) {
            bad_row = true;
            return false;
        }
        // This column is a typed NULL when the section map is empty, so a missing value is normal
        // here and is not a bad row.
        const std::optional<std::string> sci = r.opt_str(6);
        const std::string group = coll::section_of(sections, sci, [&] { return groups.group_of(*tcls, *tfam, *acls); });
        // The filter stands before the numbering, so a gear or a group whose rows are all dropped
        // does not appear in the lists.
        if (filter && std::find(scope.fams.begin(), scope.fams.end(), group) == scope.fams.end()) return true;
        // The size is taken before the insertion, so the first gear gets 0 and the next new one 1.
        // Appending the name exactly when the entry is new keeps the number equal to its position
        // in gears.
        auto [gi, new_gear] = gear_pos.try_emplace(*gear, gear_pos.size());
        if (new_gear) gears.push_back(*gear);
        auto [ki, new_group] = group_pos.try_emplace(group, group_pos.size());
        if (new_group) names.push_back(group);
        if (!seen.emplace(gi->second, *iid, ki->second).second) return true;
        // The statement requires a capture time, so a missing day means an unreadable row and not
        // an undated photo.
        auto day = r.opt_str(5);
        if (!day) {
            bad_row = true;
            return false;
        }
        // A row refers to its gear and group by position: [1, 42, 0, day] is photo 42, taken with
        // the second gear, in the first group.
        out.push_back({gi->second, *iid, ki->second, *day});
        return true;
    });
    if (!read) return error(read.error().to_string());
    if (bad_row) return error("a gear row could not be read");
    return DashValue{{{"gears", std::move(gears)}, {"groups", std::move(names)}, {"rows", std::move(out)}}, false};
}

}  // namespace quillo_tauri::server


namespace quillo_tauri::server {

// Two statements are needed. The first gives a row per box, for the photos, species and groups;
// the second gives distinct photo rows, so a photo with three boxes adds its focal length, ISO and
// day once and not three times.
DashValue gear_summary_value(db::Connection& conn, const CardScope& scope, std::string_view gear_expr,
                             const coll::GearGroupMap& groups, float threshold) {
    const bool filter = !scope.fams.empty();
    bool vote_failed = false;
    const coll::SectionMap sections =
        filter ? coll::scope_section_map(conn, scope, groups, threshold, &vote_failed) : coll::SectionMap{};
    const std::string g(gear_expr);
    // Both statements share this condition, so they cover the same boxes and take the same binds.
    // Unlike the gear rows, it does not ask for a capture time: undated photos count here.
    const std::string where = "WHERE " + g + " IS NOT NULL AND trim(" + g +
                              ") <> '' AND (d.rtdetr_confidence IS NULL OR d.rtdetr_confidence >= ?)" +
                              scope.full_clause() + " AND " + std::string(kIdentifiedSql);
    // JSON is read through TRY: one malformed text would fail the statement.
    const std::string s1 =
        "SELECT gear, iid, acls, tcls, tfam, sp FROM (SELECT " + g +
        " AS gear, d.image_id AS iid, coalesce(d.animal_class, '') AS acls, "
        "TRY(json_extract_string(COALESCE(NULLIF(d.candidates_geo,'[]'), d.candidates), "
        "['$[0].taxonomy.genus','$[0].taxonomy.species','$[0].label','$[0].taxonomy.class','$[0].taxonomy.family',"
        "'$[0].commonName','$[0].confidence'])) AS top_j_, "
        "TRY(json_extract_string(d.validated_taxonomy, ['$.class','$.family'])) AS vt_j_, "
        "coalesce(coalesce(nullif(trim(vt_j_[1]), ''), nullif(trim(top_j_[4]), '')), '') AS tcls, "
        "coalesce(coalesce(nullif(trim(vt_j_[2]), ''), nullif(trim(top_j_[5]), '')), '') AS tfam, coalesce(" +
        coll::species_key_from_top_sql() + ", '') AS sp FROM detections d JOIN images i ON i.id = d.image_id " + where +
        ")";
    const std::string s2 = "SELECT DISTINCT " + g +
                           " AS gear, i.id AS iid, i.focal_mm AS f, coalesce(i.iso, '') AS iso, "
                           "strftime(i.captured_at, '%Y-%m-%d') AS d FROM detections d JOIN images i ON "
                           "i.id = d.image_id " +
                           where;
    ScopeBinds binds = scope.binds(threshold);
    append_binds(binds, scope.det_binds());
    const auto params = to_params(binds);
    auto error = [](std::string message) {
        return DashValue{{{"distinct", 0}, {"error", std::move(message)}, {"rows", nlohmann::json::array()}}, true};
    };

    // The sets remove duplicates while the rows are read; out collects the lists of figures and
    // receives the sizes of the sets at the end.
    struct Acc {
        std::unordered_set<std::int64_t> photos;
        std::unordered_set<std::string> species;
        std::map<std::string, std::unordered_set<std::int64_t>> by_group;
        quillo_core::home_index_agg::GearAcc out;
    };
    std::map<std::string, Acc> accs;
    // The photos with at least one box that passed the families filter. The second statement does
    // not know that filter and is checked against this set.
    std::unordered_set<std::int64_t> kept;
    if (vote_failed) return error("the families filter could not be read");
    auto rows = conn.query(s1, params);
    if (!rows) return error(rows.error().to_string());
    bool bad = false;
    auto read = rows->for_each([&](const db::Row& r) {
        auto gear = r.opt_str(0);
        auto iid = r.opt_i64(1);
        auto acls = r.opt_str(2);
        auto tcls = r.opt_str(3);
        auto tfam = r.opt_str(4);
        auto sp = r.opt_str(5);
        if (!gear || !iid || !acls || !tcls || !tfam || !sp) {
            bad = true;
            return false;
        }
        // The statement writes an empty text for a box without a species key; it is turned back
        // into no value before the section lookup.
        const std::optional<std::string> key = sp->empty() ? std::nullopt : sp;
        const std::string group = coll::section_of(sections, key, [&] { return groups.group_of(*tcls, *tfam, *acls); });
        if (filter && std::find(scope.fams.begin(), scope.fams.end(), group) == scope.fams.end()) return true;
        kept.insert(*iid);
        Acc& a = accs[*gear];
        a.photos.insert(*iid);
        // A box with no key, or with a rank-level one, still counts its photo below its group, but
        // adds no species.
        if (key && !quillo_core::rank_level::is_rank_level(*key)) a.species.insert(*key);
        a.by_group[group].insert(*iid);
        return true;
    });
    if (!read) return error(read.error().to_string());
    if (bad) return error("a gear row could not be read");

    auto photo_rows = conn.query(s2, params);
    if (!photo_rows) return error(photo_rows.error().to_string());
    read = photo_rows->for_each([&](const db::Row& r) {
        auto gear = r.opt_str(0);
        auto iid = r.opt_i64(1);
        auto iso = r.opt_str(3);
        // Focal length and day are not tested, since NULL is ordinary for them; the ISO is made an
        // empty text in the statement, so its absence means an unreadable row.
        if (!gear || !iid || !iso) {
            bad = true;
            return false;
        }
        if (!kept.contains(*iid)) return true;
        // A lookup and not operator[], so that this pass cannot create a gear for which the first
        // one counted nothing.
        auto it = accs.find(*gear);
        if (it == accs.end()) return true;
        auto& out = it->second.out;
        // A missing, zero or negative focal length is left out, and so is an ISO that gives NaN
        // below. The lists can therefore be shorter than the photo count: ten photos, two without
        // a focal length, give eight values.
        if (auto f = r.opt_f64(2); f && *f > 0) out.focal.push_back(*f);
        if (double v = quillo_core::home_index::exif_num(*iso); !std::isnan(v)) out.iso.push_back(v);
        if (auto day = r.opt_str(4)) out.days.push_back(*day);
        return true;
    });
    if (!read) return error(read.error().to_string());
    if (bad) return error("a gear photo row could not be read");

    std::vector<std::pair<std::string, quillo_core::home_index_agg::GearAcc>> out;
    for (auto& [gear, a] : accs) {
        a.out.photos = a.photos.size();
        a.out.species = a.species.size();
        // A photo with boxes in two groups is counted in both, so these sizes can add up to more
        // than the gear's photos.
        for (const auto& [group, ids] : a.by_group) a.out.by_group[group] = ids.size();
        // The map is walked in order of gear name, which is the order the summary receives; the
        // figures are moved out, so accs is spent after this loop.
        out.emplace_back(gear, std::move(a.out));
    }
    return DashValue{quillo_core::home_index_agg::gear_summary_rows(std::move(out)), false};
}

}  // namespace quillo_tauri::server
