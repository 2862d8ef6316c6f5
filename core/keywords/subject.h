// One species of a photo as the metadata templates see it: its names and
// ranks under the naming policy, and the other common names that fill its
// synonyms.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/keywords/lineage.h"
#include "core/metadata/metadata_sync/templates.h"

namespace quillo_core::keywords {

// The record of species `label` among the stored candidates (a JSON array
// text; anything else counts as none): ranks from the candidate, else from
// the taxonomy; the leaf's common name; the other common names of the first
// of `languages` (the language spec's own cascade when empty) that has any. The
// alternative-language names are left for the caller to fill.
metadata_sync::Subject subject_for_species(std::string_view candidates, std::string_view label, TaxonomyDb* db,
                                           std::string_view spec, const std::optional<std::string>& chosen,
                                           std::span<const std::string> languages);

// The common names of species `name` in the first language of `codes`
// (followed by their fallbacks and English) that has any, or with `filter`
// in the first of those languages that is one of `filter`: trimmed, without
// repeats (ASCII case ignored), without `exclude`, and without short codes
// of 4 to 6 capital letters (bird banding codes). Empty for an unknown name
// or when the taxonomy cannot be read.
std::vector<std::string> synonyms_among(TaxonomyDb& db, std::string_view name, std::span<const std::string> codes,
                                        const std::optional<std::string>& exclude,
                                        const std::optional<std::vector<std::string>>& filter);
std::vector<std::string> synonyms_for(TaxonomyDb& db, std::string_view name, std::span<const std::string> codes,
                                      const std::optional<std::string>& exclude);

}  // namespace quillo_core::keywords
