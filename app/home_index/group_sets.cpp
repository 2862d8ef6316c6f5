/*
 * Sorts the photos of detection boxes into sets by key and dashboard group, and counts or merges
 * those sets for a list of groups. group_sets does the reading for any key expression;
 * fams_species_sets calls it with a species key after fetching the species vote, and folds breed
 * pairs into card keys. The union functions work on the finished sets without the database. Photos
 * are held as id sets throughout, so a photo with several matching boxes counts once.
 */
#include "app/home_index/group_sets.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/recognition/breed/labels.h"
#include "core/review/collections/scope_sections.h"
#include "core/review/collections/species_key.h"

namespace quillo_tauri::server {

namespace coll = quillo_core::collections;

GroupSets group_sets(quillo_core::db::Connection& conn, const coll::GearGroupMap& groups,
                     const coll::SectionMap& sections, std::string_view relation, std::string_view key_expr,
                     float threshold, std::string_view extra, const ScopeBinds& binds, bool* failed) {
    // One malformed candidates text would fail the whole statement: TRY
    // reads it as missing instead. The key comes last so that it may read
    // the columns before it.
    const std::string sql = fmt::format(
        "SELECT k, iid, acls, tcls, tfam, sci FROM (SELECT d.image_id AS iid, "
        "coalesce(d.animal_class, '') AS acls, "
        "TRY(json_extract_string(COALESCE(NULLIF(d.candidates_geo,'[]'), d.candidates), "
        "['$[0].taxonomy.genus','$[0].taxonomy.species','$[0].label','$[0].taxonomy.class','$[0].taxonomy.family',"
        "'$[0].commonName','$[0].confidence'])) AS top_j_, "
        "TRY(json_extract_string(d.validated_taxonomy, ['$.class','$.family'])) AS vt_j_, "
        "coalesce(coalesce(nullif(trim(vt_j_[1]), ''), nullif(trim(top_j_[4]), '')), '') AS tcls, "
        "coalesce(coalesce(nullif(trim(vt_j_[2]), ''), nullif(trim(top_j_[5]), '')), '') AS tfam, "
        "{sci} AS sci, {key} AS k FROM detections d JOIN {rel} i ON i.id = d.image_id "
        "WHERE (d.rtdetr_confidence IS NULL OR d.rtdetr_confidence >= ?) AND COALESCE(d.state, '') <> 'rejected' "
        "{extra})",
        fmt::arg("key", key_expr), fmt::arg("rel", relation), fmt::arg("extra", extra),
        fmt::arg("sci", sections.empty() ? std::string("CAST(NULL AS VARCHAR)") : coll::species_key_from_top_sql()));
    // The floor's placeholder stands before those of `extra` in the statement, so the threshold
    // has to be the first bind.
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
        // A box without a key belongs nowhere and is skipped; that is no failure.
        if (!k) return true;
        auto iid = r.opt_i64(1);
        auto acls = r.opt_str(2);
        auto tcls = r.opt_str(3);
        auto tfam = r.opt_str(4);
        // The three class texts are coalesced to '' in the statement, so a missing one means the
        // row could not be read. Reading stops there, and the sets filled so far are kept.
        if (!iid || !acls || !tcls || !tfam) {
            if (failed) *failed = true;
            return false;
        }
        const std::optional<std::string> sci = r.opt_str(5);
        std::string group = coll::section_of(sections, sci, [&] { return groups.group_of(*tcls, *tfam, *acls); });
        // Two boxes of one group in photo 7 leave a single 7 in that group, while boxes of two
        // groups put 7 in both.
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
    // Group sizes can't simply be added, as a photo may sit in several: {1, 2} and {2, 3} give 3,
    // not 4.
    std::unordered_set<std::int64_t> all;
    for (const auto& name : fams)
        if (auto g = it->second.find(name); g != it->second.end()) all.insert(g->second.begin(), g->second.end());
    return all.size();
}

GroupSets fams_species_sets(quillo_core::db::Connection& conn, const CardScope& scope,
                            const coll::GearGroupMap& groups, float threshold, bool* failed) {
    // The vote shares `failed` with the later read, so an empty result can be told from a failed
    // vote only by that flag.
    const coll::SectionMap sections =
        scope.fams.empty() ? coll::SectionMap{} : coll::scope_section_map(conn, scope, groups, threshold, failed);
    // Every box with a species key votes, so no vote means no keyed box:
    // nothing to collect.
    if (sections.empty()) return {};
    // The species key reads the candidates through TRY (group_sets' top_j_).
    // A breed card's key is settled here by the in-memory dog rule: the
    // database cannot reuse the key's column under the breed test.
    const std::string species = "(" + coll::species_key_from_top_sql() + ")";
    // With breed cards the key is the text of a two-element JSON array, such as ["sci","breed"],
    // with null for a missing part. That text is not NULL even when the species is, so group_sets
    // lets such boxes through and the loop below drops them.
    const std::string key = scope.breed_cards ? "CAST(json_array(" + species + ", d.breed) AS VARCHAR)" : species;
    ScopeBinds binds = scope.binds(threshold);
    // This relies on scope.binds putting the floor first; leaving it in would bind it twice and
    // shift every later value by one.
    binds.erase(binds.begin());  // group_sets binds the floor itself
    append_binds(binds, scope.det_binds());
    GroupSets sets = group_sets(conn, groups, sections, "images", key, threshold, scope.full_clause(), binds, failed);
    if (!scope.breed_cards) return sets;
    GroupSets keyed;
    for (auto& [pair, by_group] : sets) {
        // Parsing without exceptions yields a discarded value for bad text, which fails the array
        // test and is skipped.
        const auto j = nlohmann::json::parse(pair, nullptr, false);
        if (!j.is_array() || j.size() != 2 || !j[0].is_string()) continue;
        const std::string sci = j[0].get<std::string>();
        const std::optional<std::string> breed =
            j[1].is_string() ? std::optional<std::string>(j[1].get<std::string>()) : std::nullopt;
        const auto card_breed = quillo_core::breed::dog_card_breed(sci, breed, true);
        // Several pairs can end in one key: when the dog rule gives no breed for ["X","a"], its
        // photos join those of ["X",null] under "X". Hence the sets are merged, not assigned.
        auto& into = keyed[card_breed ? sci + "#" + *card_breed : sci];
        for (auto& [group, photos] : by_group) into[group].insert(photos.begin(), photos.end());
    }
    return keyed;
}

std::unordered_set<std::int64_t> fams_photo_union(const GroupSets& sets, const std::vector<std::string>& fams) {
    std::unordered_set<std::int64_t> all;
    if (fams.empty()) return all;
    // A group listed twice in `fams` changes nothing, since the ids go into one set.
    for (const auto& [key, by_group] : sets)
        for (const auto& name : fams)
            if (auto g = by_group.find(name); g != by_group.end()) all.insert(g->second.begin(), g->second.end());
    return all;
}

std::size_t fams_distinct_from_sets(const GroupSets& sets, const std::vector<std::string>& fams) {
    return fams_photo_union(sets, fams).size();
}

}  // namespace quillo_tauri::server
