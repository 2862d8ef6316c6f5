// Species lineages for keywords: the ordered names, highest rank first and
// the leaf that names the animal last, that a species is written as under a
// names-language spec and a detail level. The lineage comes from the
// taxonomy database when it knows the species, else from the candidate
// record the classifier stored. None of this reports an error: a failed
// look-up gives a shorter lineage (the overloads taking `TaxonomyReads`
// note it there), and an empty lineage means there is nothing to write.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/keywords/naming.h"

namespace quillo_core::taxonomy {
class TaxonomyDb;
}

namespace quillo_core::keywords {

using Lineage = std::vector<std::string>;
using taxonomy::TaxonomyDb;

// Whether every taxonomy read behind a result succeeded. Functions that
// take one set `failed` when a read fails; the result is then still used
// but must not be memoised.
struct TaxonomyReads {
    bool failed = false;
};

// A node's ranks: rank text as stored -> scientific name, plus
// "species_name" (the binomial) and "species" (its epithet) for the species
// rank, and "genus" taken from the binomial (marked by "genus_from_name")
// when no ancestor is a genus.
struct RankMap {
    std::optional<std::string> english;
    std::map<std::string, std::string> ranks;
};

// The rank map of a rank-level label ("Corvidae sp.") or of a species found
// through its current accepted name.
std::optional<RankMap> taxonomy_ranks(TaxonomyDb& db, std::string_view label, TaxonomyReads& reads);
std::optional<RankMap> taxonomy_ranks(TaxonomyDb& db, std::string_view label);

// The lineage the taxonomy gives `label`; only the memo calls this.
Lineage lineage_from_taxonomy_uncached(TaxonomyDb& db, std::string_view label, std::string_view spec,
                                       KeywordDetail detail, const std::optional<std::string>& chosen,
                                       TaxonomyReads& reads);
// The same, memoised on (base name, spec, detail, chosen name).
Lineage lineage_from_taxonomy_chosen(TaxonomyDb& db, std::string_view label, std::string_view spec,
                                     KeywordDetail detail, const std::optional<std::string>& chosen);
Lineage lineage_from_taxonomy_chosen(TaxonomyDb& db, std::string_view label, std::string_view spec,
                                     KeywordDetail detail, const std::optional<std::string>& chosen,
                                     TaxonomyReads& reads);
Lineage lineage_from_taxonomy_detail(TaxonomyDb& db, std::string_view label, std::string_view spec,
                                     KeywordDetail detail);

// The lineage of `label` among the stored candidates (a JSON array): the
// taxonomy's when it gives one, else the one the candidate record carries.
// Empty when the label is not among the candidates.
Lineage lineage_for_species_chosen(std::string_view candidates, std::string_view label, TaxonomyDb* db,
                                   std::string_view spec, KeywordDetail detail,
                                   const std::optional<std::string>& chosen);
Lineage lineage_for_species_chosen(std::string_view candidates, std::string_view label, TaxonomyDb* db,
                                   std::string_view spec, KeywordDetail detail,
                                   const std::optional<std::string>& chosen, TaxonomyReads& reads);
// The lineage built from one stored candidate record.
Lineage candidate_lineage(const nlohmann::json& record, std::string_view label, TaxonomyDb* db,
                          std::string_view spec, KeywordDetail detail, const std::optional<std::string>& chosen);
Lineage candidate_lineage(const nlohmann::json& record, std::string_view label, TaxonomyDb* db,
                          std::string_view spec, KeywordDetail detail, const std::optional<std::string>& chosen,
                          TaxonomyReads& reads);
// The base lineage of a species: from its candidate record, else from the
// taxonomy alone. With `reads`, a failed taxonomy read is recorded there.
Lineage resolve_lineage_detail(std::string_view candidates, std::string_view label, TaxonomyDb* db,
                               std::string_view spec, KeywordDetail detail);
Lineage resolve_lineage_detail(std::string_view candidates, std::string_view label, TaxonomyDb* db,
                               std::string_view spec, KeywordDetail detail, TaxonomyReads& reads);

// The rank part of a Simple lineage: the animal group's label, then the
// order and the family, in the naming language when the taxonomy has a name
// there and it repeats nothing already written.
Lineage simple_ranks(const std::optional<std::string>& class_name, const std::optional<std::string>& order,
                     const std::optional<std::string>& family, TaxonomyDb* db, std::string_view spec,
                     const std::optional<std::string>& leaf, TaxonomyReads& reads);
Lineage simple_ranks(const std::optional<std::string>& class_name, const std::optional<std::string>& order,
                     const std::optional<std::string>& family, TaxonomyDb* db, std::string_view spec,
                     const std::optional<std::string>& leaf);

// The leaf with " {scientific name}" when the language text asks for the
// scientific-name leaf and the leaf is not already that name.
std::string format_leaf(std::string_view leaf, std::string_view scientific, std::string_view spec);

// The common name of `label` in the language text's languages: the user's
// chosen name first; none when the text asks for scientific names.
std::optional<std::string> localized_common(TaxonomyDb* db, std::string_view label, std::string_view spec,
                                            const std::optional<std::string>& chosen, TaxonomyReads& reads);
std::optional<std::string> localized_common(TaxonomyDb* db, std::string_view label, std::string_view spec,
                                            const std::optional<std::string>& chosen);
// `localized_common`, else (when the language text allows English and the taxonomy
// does not know the species) the fallback name.
std::optional<std::string> leaf_common_name(TaxonomyDb* db, std::string_view label, std::string_view spec,
                                            const std::optional<std::string>& chosen,
                                            const std::optional<std::string>& fallback, TaxonomyReads& reads);
std::optional<std::string> leaf_common_name(TaxonomyDb* db, std::string_view label, std::string_view spec,
                                            const std::optional<std::string>& chosen,
                                            const std::optional<std::string>& fallback);

// Appends the trimmed name unless it is blank or already in the lineage
// (ASCII case ignored).
void append_common_name(Lineage& lineage, const std::optional<std::string>& name);
// The lineage under the root keyword (trimmed), unless the root is blank,
// the lineage empty, or the lineage already starts with the root.
Lineage with_root(const Lineage& lineage, std::string_view root);
// The lower-cased epithet of a species label written in Full detail; none
// for Simple and rank-level labels.
std::optional<std::string> old_epithet(std::string_view label, KeywordDetail detail);

// The text of a label before its first "(", trimmed.
std::string label_base_name(std::string_view label);

}  // namespace quillo_core::keywords
