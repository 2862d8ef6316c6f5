// The user's chosen common names laid over the taxonomy's, and the common
// names in the alternative languages of the metadata templates.
//
// Nothing here fails: a failed taxonomy or choice read degrades to no
// choice, and callers fall back to the taxonomy's own name.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/db/duckdb.h"
#include "core/metadata/metadata_sync/templates.h"
#include "core/store/name_choices.h"
#include "core/taxonomy/taxonomy_db.h"

namespace quillo_core::keywords {

// The common-name language list of the interface: `primary` as it is,
// then the codes of the setting `name_languages` read on `conn` (trimmed,
// empty ones and ones already listed, ignoring ASCII case, left out).
std::vector<std::string> name_cascade_on(db::Connection& conn, std::string_view primary);

// The name the user chose for the species of classifier `label` (its text
// before any "(") in `language` or, failing that, along the language's
// taxonomy cascade ending in English; none without a taxonomy, without
// choices, or for a label the taxonomy does not know.
std::optional<std::string> chosen_name_from_choices(taxonomy::TaxonomyDb* db, std::string_view label,
                                                    std::string_view language,
                                                    const store::SpeciesNameChoices& choices);

// Fills each subject's common names in the facts' alternative languages:
// the user's choice along the language's chain when there is one, else the
// taxonomy's name in that language. A language without either leaves no
// entry; a blank name is never stored.
void alt_common_names(taxonomy::TaxonomyDb& db, metadata_sync::PhotoFacts& facts,
                      const store::SpeciesNameChoices& choices);

}  // namespace quillo_core::keywords
