#include "app/home_index/group_sets.h"

#include <fmt/format.h>

#include "core/review/collections/species_key.h"

namespace quillo_tauri::server {

namespace coll = quillo_core::collections;

GroupSets group_sets(quillo_core::db::Connection& conn, const coll::GearGroupMap& groups,
                     const coll::SectionMap& sections, std::string_view relation, std::string_view key_expr,
                     float threshold, std::string_view extra, const ScopeBinds& binds, bool* failed) {
    // One malformed candidates text would fail the whole statement: TRY
    // reads it as missing instead.
    const std::string sql = fmt::format(
        "SELECT k, iid, acls, tcls, tfam, sci FROM (SELECT {key} AS k, d.image_id AS iid, "
        "coalesce(d.animal_class, '') AS acls, "
        "TRY(json_extract_string(COALESCE(NULLIF(d.candidates_geo,'[]'), d.candidates), "
        "['$[0].taxonomy.genus','$[0].taxonomy.species','$[0].label','$[0].taxonomy.class','$[0].taxonomy.family',"
        "'$[0].commonName','$[0].confidence'])) AS top_j_, "
        "TRY(json_extract_string(d.validated_taxonomy, ['$.class','$.family'])) AS vt_j_, "
        "coalesce(coalesce(nullif(trim(vt_j_[1]), ''), nullif(trim(top_j_[4]), '')), '') AS tcls, "
        "coalesce(coalesce(nullif(trim(vt_j_[2]), ''), nullif(trim(top_j_[5]), '')), '') AS tfam, "
        "{sci} AS sci FROM detections d JOIN {rel} i ON i.id = d.image_id "
        "WHERE (d.rtdetr_confidence IS NULL OR d.rtdetr_confidence >= ?) AND COALESCE(d.state, '') <> 'rejected' "
        "{extra})",
        fmt::arg("key", key_expr), fmt::arg("rel", relation), fmt::arg("extra", extra),
        fmt::arg("sci", sections.empty() ? std::string("CAST(NULL AS VARCHAR)") : coll::species_key_from_top_sql()));
    ScopeBinds all{threshold};
    append_binds(all, binds);

    GroupSets sets;
    auto rows = conn.query(sql, to_params(all));
    if (!rows) {
        if (failed) *failed = true;
        return sets;
    }
    auto read = rows->for_each([&](const quillo_core::db::Row& r) {
        auto k = r.opt_str(0);
        if (!k) return true;
        auto iid = r.opt_i64(1);
        auto acls = r.opt_str(2);
        auto tcls = r.opt_str(3);
        auto tfam = r.opt_str(4);
        if (!iid || !acls || !tcls || !tfam) {
            if (failed) *failed = true;
            return false;
        }
        const std::optional<std::string> sci = r.opt_str(5);
        std::string group = coll::section_of(sections, sci, [&] { return groups.group_of(*tcls, *tfam, *acls); });
        sets[*k][group].insert(*iid);
        return true;
    });
    if (!read && failed) *failed = true;
    return sets;
}

std::size_t fams_union_len(const GroupSets& sets, std::string_view key, const std::vector<std::string>& fams) {
    if (sets.empty() || fams.empty()) return 0;
    auto it = sets.find(std::string(key));
    if (it == sets.end() || it->second.empty()) return 0;
    std::unordered_set<std::int64_t> all;
    for (const auto& name : fams)
        if (auto g = it->second.find(name); g != it->second.end()) all.insert(g->second.begin(), g->second.end());
    return all.size();
}

}  // namespace quillo_tauri::server
