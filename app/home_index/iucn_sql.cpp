/*
 * Counts species and photos at the threatened levels CR, EN and VU, over all boxes that pass the
 * filter and again over the confirmed ones. Without a family selection the database does the whole
 * count in one grouped statement. With one, each box's group has to be worked out in C++, so the
 * rows are scanned and gathered into sets per level. Both paths share one box filter and one list
 * of binds, and report a failed statement through `failed`.
 */
#include "app/home_index/iucn_sql.h"

#include <map>
#include <set>

#include "app/home_index/group_sets.h"
#include "core/review/collections/scope_sections.h"
#include "core/review/collections/species_key.h"

namespace quillo_tauri::server {

namespace coll = quillo_core::collections;
namespace db = quillo_core::db;

namespace {

// The first matching branch wins, so the cutoffs must stay in falling order. Each sits just under
// a round value: a score held as 0.64999998 still gives EN. Below 0.4499 the result is NULL, and
// `where_tail` repeats that lowest cutoff to keep such boxes out.
constexpr std::string_view kLevel =
    "CASE WHEN d.iucn_rarity_score >= 0.8499 THEN 'CR' WHEN d.iucn_rarity_score >= 0.6499 THEN 'EN' WHEN "
    "d.iucn_rarity_score >= 0.4499 THEN 'VU' END";
// NULL, not false, for a box without a state. A FILTER treats that as no match, but a plain result
// column has to wrap it.
constexpr std::string_view kConfirmed = "d.state IN ('validated','overridden')";

// The boxes with their top candidate's genus, epithet and label read once
// through TRY: one malformed candidates text would otherwise fail the whole
// statement.
constexpr std::string_view kBoxes =
    "(SELECT d.*, TRY(json_extract_string(COALESCE(NULLIF(d.candidates_geo,'[]'), d.candidates), "
    "['$[0].taxonomy.genus','$[0].taxonomy.species','$[0].label','$[0].taxonomy.class','$[0].taxonomy.family'])) "
    "AS top_j_, TRY(json_extract_string(d.validated_taxonomy, ['$.class','$.family'])) AS vt_j_ FROM detections d) d";

std::string where_tail(const CardScope& scope) {
    // A missing state must become '' first, because NULL <> 'rejected' is NULL and would drop the
    // box. A missing confidence passes the floor; a missing score does not pass the first test.
    return " WHERE d.iucn_rarity_score >= 0.4499 AND " + std::string(kIdentifiedSql) +
           " AND (d.rtdetr_confidence IS NULL OR d.rtdetr_confidence >= ?) AND COALESCE(d.state, '') <> 'rejected'" +
           scope.full_clause();
}

// Values meet their question marks by position: the confidence floor first, then the scope's own
// conditions, as `where_tail` writes them. The two must change together.
ScopeBinds all_binds(const CardScope& scope, float threshold) {
    ScopeBinds b = scope.binds(threshold);
    append_binds(b, scope.det_binds());
    return b;
}

// Decides the join in the grouped statement only. A scope condition that names `i` without making
// this true would refer to a table that is not joined.
bool needs_photos(const CardScope& scope) { return !scope.clause().empty() || !scope.places.empty(); }

}  // namespace

DashValue iucn_summary_value(db::Connection& conn, const CardScope& scope, const coll::GearGroupMap& groups,
                             float threshold) {
    DashValue out{{{"levels", nlohmann::json::array()}}, false};
    const std::string key = coll::species_key_from_top_sql();
    if (scope.fams.empty()) {
        // The codes sort alphabetically into CR, EN, VU. count(DISTINCT) skips NULL, so a box
        // without a species key adds its photo but no species.
        const std::string sql = "SELECT " + std::string(kLevel) + " AS code, count(DISTINCT " + key +
                                ") AS species, count(DISTINCT d.image_id) AS photos, count(DISTINCT " + key +
                                ") FILTER (WHERE " + std::string(kConfirmed) +
                                ") AS species_ok, count(DISTINCT d.image_id) FILTER (WHERE " + std::string(kConfirmed) +
                                ") AS photos_ok FROM " + std::string(kBoxes) + " " +
                                (needs_photos(scope) ? "JOIN images i ON i.id = d.image_id" : "") + where_tail(scope) +
                                " GROUP BY code ORDER BY code";
        auto rows = conn.query(sql, to_params(all_binds(scope, threshold)));
        if (!rows) {
            out.failed = true;
            return out;
        }
        nlohmann::json list = nlohmann::json::array();
        auto read = rows->for_each([&](const db::Row& r) {
            auto code = r.opt_str(0);
            if (!code) return false;
            list.push_back({{"code", *code},
                            {"species", r.i64(1)},
                            {"photos", r.i64(2)},
                            {"speciesConfirmed", r.i64(3)},
                            {"photosConfirmed", r.i64(4)}});
            return true;
        });
        if (!read) {
            out.failed = true;
            return out;
        }
        out.value["levels"] = std::move(list);
        return out;
    }

    const coll::SectionMap sections = coll::scope_section_map(conn, scope, groups, threshold, &out.failed);
    // A box without a state is not confirmed; read as NULL it would end the
    // scan at the first such row and drop every row after it.
    const std::string sql =
        "SELECT " + std::string(kLevel) + " AS code, d.image_id AS iid, " + key +
        " AS sp, coalesce(d.animal_class, '') AS acls, coalesce(coalesce(nullif(trim(vt_j_[1]), ''), "
        "nullif(trim(top_j_[4]), '')), '') AS tcls, coalesce(coalesce(nullif(trim(vt_j_[2]), ''), "
        "nullif(trim(top_j_[5]), '')), '') AS tfam, COALESCE(" +
        std::string(kConfirmed) + ", false) AS ok FROM " + std::string(kBoxes) + " JOIN images i ON i.id = d.image_id" +
        where_tail(scope);
    // Sets, because boxes repeat both values: three boxes of one species spread over two photos
    // give 1 species and 2 photos. A photo with boxes at two levels counts under both.
    struct Acc {
        std::set<std::string> species, species_ok;
        std::set<std::int64_t> photos, photos_ok;
    };
    std::map<std::string, Acc> levels;
    auto rows = conn.query(sql, to_params(all_binds(scope, threshold)));
    if (!rows) {
        out.failed = true;
    } else {
        auto read = rows->for_each([&](const db::Row& r) {
            auto code = r.opt_str(0);
            auto iid = r.opt_i64(1);
            auto acls = r.opt_str(3);
            // Class and family come from the validated taxonomy unless blank there, else from the
            // top candidate. DuckDB lists count from 1, so `top_j_[4]` and `top_j_[5]` depend on
            // the order of the paths in `kBoxes`.
            auto tcls = r.opt_str(4);
            auto tfam = r.opt_str(5);
            auto ok = r.opt_bool(6);
            if (!code || !iid || !acls || !tcls || !tfam || !ok) return false;
            const std::optional<std::string> sp = r.opt_str(2);
            const std::string group = coll::section_of(sections, sp, [&] { return groups.group_of(*tcls, *tfam, *acls); });
            // Skips the box but goes on with the scan. The level is created only after this test,
            // so a level without a selected box never appears.
            if (std::find(scope.fams.begin(), scope.fams.end(), group) == scope.fams.end()) return true;
            Acc& a = levels[*code];
            if (*ok) {
                if (sp) a.species_ok.insert(*sp);
                a.photos_ok.insert(*iid);
            }
            if (sp) a.species.insert(*sp);
            a.photos.insert(*iid);
            return true;
        });
        if (!read) out.failed = true;
    }
    nlohmann::json list = nlohmann::json::array();
    for (const auto& [code, a] : levels)
        list.push_back({{"code", code},
                        {"species", a.species.size()},
                        {"photos", a.photos.size()},
                        {"speciesConfirmed", a.species_ok.size()},
                        {"photosConfirmed", a.photos_ok.size()}});
    out.value["levels"] = std::move(list);
    return out;
}

}  // namespace quillo_tauri::server
