// Every keyword a detection may have put on its photo.
//
// Keywords outlive the settings that named them: the user may have written
// lineages in French and switched to English, changed the leaf format, or
// kept photos tagged by earlier releases whose lineages had other shapes.
// To take a detection's keywords off again, the planners list every name it
// could have written under every naming spec that may have been in force
// (the written specs), in every shape still recognised.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/keywords/lineage.h"
#include "core/keywords/naming.h"

namespace quillo_core::keywords {

// The names-language specs keywords may have been written under: `spec`
// itself, the codes of its cascade (when it has two or more), the six
// interface languages and the scientific-name spec; with a leaf-format
// suffix, each of them also without a suffix and with "+latin-leaf".
std::vector<std::string> written_lang_specs(std::string_view spec);

// The older lineage shapes of `species` under `spec`: the lineage built
// from its stored candidate record, and (Full detail, taxonomy present) the
// lineage without a genus that was only derived from the name; each only
// when it differs from today's lineage.
std::vector<Lineage> legacy_lineages(std::string_view candidates, std::string_view species, TaxonomyDb* db,
                                     std::string_view spec, KeywordDetail detail);

}  // namespace quillo_core::keywords
