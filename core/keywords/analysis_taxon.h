// The taxon blocks of the analysis document: one from a species name, or
// the best matches of an unconfirmed detection from its stored candidates.
// Both work without the taxonomy database, with less detail; no error leaves
// them (a failed look-up leaves its field out).
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/metadata/analysis_block/analysis_block.h"
#include "core/taxonomy/taxonomy_db.h"

namespace quillo_core::keywords {

// The block of species `name` (a classifier label: its text before any
// "(" is the scientific name), rank "species". The common name is
// `common` when it is not blank, else the taxonomy's in the first of
// `languages` ("en" when there is none); its language is the first of
// `languages` whose name it is ("en" when it is the English one too), ""
// when none is. The lineage is `lineage`, else the taxonomy's.
analysis_block::TaxonRecord analysis_taxon(taxonomy::TaxonomyDb* db, std::string_view name,
                                           const std::optional<std::string>& common,
                                           std::optional<float> confidence, std::span<const std::string> languages,
                                           const std::optional<taxonomy::Taxonomy>& lineage);

// The best-matching blocks of stored candidates (a JSON array text): with
// the taxonomy and candidates not re-ranked yet, the leading resolved
// species (and, for a tied member of a split, every member tied with it);
// otherwise the first candidate's label, common name and confidence.
// Empty when there is no candidate with a label.
std::vector<analysis_block::TaxonRecord> analysis_best_matches(taxonomy::TaxonomyDb* db, std::string_view candidates,
                                                               bool reranked,
                                                               std::span<const std::string> languages);

}  // namespace quillo_core::keywords
