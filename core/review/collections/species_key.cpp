/*
 * Derives the species key of a detection, as SQL or in memory, and uses it to vote each species of
 * a scope into a section. The forms share one order: the validated name, then the top candidate's
 * genus and species together, then its label, with the result brought to the current name. The
 * vote query extracts the candidate's fields once into `top_j_`, which the key expression then
 * reads by index. Its grouped counts go through the group map into a SectionVote, whose majority
 * is the result.
 */
#include "core/review/collections/species_key.h"

#include "core/review/collections/scope_sections.h"

#include <fmt/format.h>

#include "core/review/card_scope.h"
#include "core/taxonomy/species_current.h"
#include "core/text/text.h"

namespace quillo_core::collections {

namespace {

// Gives only a WHEN arm, so the caller supplies CASE and the arms that follow. A decided "Corvus
// corax (Raven)" yields "Corvus corax", unless a non-blank `validated_form` takes its place. Text
// that is blank before the parenthesis does not match, and the candidate arms decide.
std::string validated_branch(std::string_view a) {
    return fmt::format(
        "WHEN {a}.state IN ('validated','overridden') AND NULLIF(TRIM(split_part(COALESCE({a}.validated_species,''),"
        "'(',1)),'') IS NOT NULL THEN COALESCE(NULLIF(TRIM({a}.validated_form),''), "
        "TRIM(split_part({a}.validated_species,'(',1)))",
        fmt::arg("a", a));
}

// Without a parenthesis `find` gives npos, and `substr` then keeps the whole text.
std::string_view prefix(std::string_view s) { return s.substr(0, s.find('(')); }

}  // namespace

std::string species_key_sql(std::string_view a) {
    // The re-ranked list wins unless it is NULL or exactly '[]'; the plain candidates are read in
    // those cases.
    std::string t = fmt::format("COALESCE(NULLIF({a}.candidates_geo,'[]'), {a}.candidates)", fmt::arg("a", a));
    // Each read goes through TRY: one malformed candidates text leaves that
    // box without a species instead of failing the whole statement.
    std::string k = fmt::format(
        "CASE {v} WHEN COALESCE(TRY(json_extract_string({t},'$[0].taxonomy.genus')),'') <> '' AND "
        "COALESCE(TRY(json_extract_string({t},'$[0].taxonomy.species')),'') <> '' THEN "
        "TRY(json_extract_string({t},'$[0].taxonomy.genus')) || ' ' || "
        "TRY(json_extract_string({t},'$[0].taxonomy.species')) "
        "ELSE NULLIF(TRIM(split_part(COALESCE(TRY(json_extract_string({t},'$[0].label')),''),'(',1)),'') END",
        fmt::arg("v", validated_branch(a)), fmt::arg("t", t));
    // The renaming wraps the finished CASE, so boxes stored under an old and a current name of one
    // species share a key.
    return species_current::current_species_sql(k);
}

// List indexes start at 1 in DuckDB: 1 is the genus, 2 the species and 3 the label, in the order
// of the paths `scope_section_map` extracts. Reordering those paths changes the key without an SQL
// error.
std::string species_key_from_top_sql() {
    std::string k = fmt::format(
        "CASE {} WHEN COALESCE(top_j_[1],'') <> '' AND COALESCE(top_j_[2],'') <> '' THEN top_j_[1] || ' ' || "
        "top_j_[2] ELSE NULLIF(TRIM(split_part(COALESCE(top_j_[3],''),'(',1)),'') END",
        validated_branch("d"));
    return species_current::current_species_sql(k);
}

std::optional<std::string> species_key(bool validated, const std::optional<std::string>& validated_species,
                                       std::string_view genus, std::string_view epithet, std::string_view label) {
    using taxonomy::trim_unicode;
    std::string key;
    if (validated && validated_species) key = std::string(trim_unicode(prefix(*validated_species)));
    // Reached also by a validated box whose name is blank before the parenthesis. A genus without
    // an epithet is not used alone; the label is taken instead.
    if (key.empty()) {
        if (!genus.empty() && !epithet.empty()) {
            key = std::string(genus) + " " + std::string(epithet);
        } else {
            key = std::string(trim_unicode(prefix(label)));
            if (key.empty()) return std::nullopt;
        }
    }
    return species_current::current_name(std::move(key));
}

// The database groups equal combinations of key, label, class and family, so `group_of` runs once
// per combination, not per box. If one species comes back as 5 boxes that map to "birds" and 2
// that map to "other", it lands in "birds".
SectionMap scope_section_map(db::Connection& conn, const quillo_tauri::server::CardScope& scope,
                             const GearGroupMap& groups, float threshold, bool* failed) {
    // JSON is read through TRY: one malformed candidates or taxonomy text
    // would otherwise fail the whole statement and leave every species
    // without a vote.
    const std::string sql = fmt::format(
        "SELECT sci, acls, cls, fam, count(*) FROM (SELECT "
        "TRY(json_extract_string(COALESCE(NULLIF(d.candidates_geo,'[]'), d.candidates), "
        "['$[0].taxonomy.genus','$[0].taxonomy.species','$[0].label','$[0].taxonomy.class','$[0].taxonomy.family',"
        "'$[0].commonName','$[0].confidence'])) AS top_j_, "
        "TRY(json_extract_string(d.validated_taxonomy, ['$.class','$.family'])) AS vt_j_, "
        "{key} AS sci, coalesce(d.animal_class, '') AS acls, "
        "coalesce(coalesce(nullif(trim(vt_j_[1]), ''), nullif(trim(top_j_[4]), '')), '') AS cls, "
        "coalesce(coalesce(nullif(trim(vt_j_[2]), ''), nullif(trim(top_j_[5]), '')), '') AS fam "
        "FROM detections d JOIN images i ON d.image_id = i.id "
        "WHERE (d.rtdetr_confidence IS NULL OR d.rtdetr_confidence >= ?) AND COALESCE(d.state, '') <> 'rejected'"
        "{scope}) WHERE sci IS NOT NULL GROUP BY 1, 2, 3, 4",
        fmt::arg("key", species_key_from_top_sql()), fmt::arg("scope", scope.full_clause()));
    // Bind values go by position: the floor's placeholder stands before the scope's clause in the
    // text, and the detection binds are appended last.
    auto binds = scope.binds(threshold);
    quillo_tauri::server::append_binds(binds, scope.det_binds());

    SectionVote vote;
    bool whole = false;
    if (auto rows = conn.query(sql, quillo_tauri::server::to_params(binds))) {
        // A failure part-way keeps what was read before it.
        bool bad_row = false;
        auto read = rows->for_each([&](const db::Row& r) {
            auto sci = r.opt_str(0);
            auto acls = r.opt_str(1);
            auto cls = r.opt_str(2);
            auto fam = r.opt_str(3);
            auto n = r.opt_i64(4);
            // A negative count would become a huge unsigned vote. The flag records that this row
            // stopped the read, so the result is not taken as whole.
            if (!sci || !acls || !cls || !fam || !n || *n < 0) {
                bad_row = true;
                return false;
            }
            vote.add_n(*sci, groups.group_of(*cls, *fam, *acls), static_cast<std::uint64_t>(*n));
            return true;
        });
        whole = read && !bad_row;
    }
    // The flag is only ever raised, not cleared, so the caller must set it to false beforehand.
    if (!whole && failed) *failed = true;
    return std::move(vote).finish();
}

}  // namespace quillo_core::collections
