#include "core/review/collections/species_key.h"

#include <fmt/format.h>

#include "core/taxonomy/species_current.h"
#include "core/text/text.h"

namespace quillo_core::collections {

namespace {

std::string validated_branch(std::string_view a) {
    return fmt::format(
        "WHEN {a}.state IN ('validated','overridden') AND NULLIF(TRIM(split_part(COALESCE({a}.validated_species,''),"
        "'(',1)),'') IS NOT NULL THEN COALESCE(NULLIF(TRIM({a}.validated_form),''), "
        "TRIM(split_part({a}.validated_species,'(',1)))",
        fmt::arg("a", a));
}

std::string_view prefix(std::string_view s) { return s.substr(0, s.find('(')); }

}  // namespace

std::string species_key_sql(std::string_view a) {
    std::string t = fmt::format("COALESCE(NULLIF({a}.candidates_geo,'[]'), {a}.candidates)", fmt::arg("a", a));
    std::string k = fmt::format(
        "CASE {v} WHEN COALESCE(json_extract_string({t},'$[0].taxonomy.genus'),'') <> '' AND "
        "COALESCE(json_extract_string({t},'$[0].taxonomy.species'),'') <> '' THEN "
        "json_extract_string({t},'$[0].taxonomy.genus') || ' ' || json_extract_string({t},'$[0].taxonomy.species') "
        "ELSE NULLIF(TRIM(split_part(COALESCE(json_extract_string({t},'$[0].label'),''),'(',1)),'') END",
        fmt::arg("v", validated_branch(a)), fmt::arg("t", t));
    return species_current::current_species_sql(k);
}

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

}  // namespace quillo_core::collections
