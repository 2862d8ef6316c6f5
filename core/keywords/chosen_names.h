// The user's chosen common names laid over the taxonomy's, the language
// lists of the naming routes, and the common names in the alternative
// languages of the metadata templates.
//
// Nothing here fails: a failed taxonomy or choice read degrades to no
// choice, and callers fall back to the taxonomy's own name. Nothing here
// locks the taxonomy handle: callers pass it while holding its lock.
#pragma once

#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/db/duckdb.h"
#include "core/db/gate.h"
#include "core/keywords/naming.h"
#include "core/metadata/metadata_sync/templates.h"
#include "core/store/name_choices.h"
#include "core/taxonomy/taxonomy_db.h"

namespace quillo_core::keywords {

// `codes` followed through the taxonomy's locale fallbacks, with English
// last; when the taxonomy cannot say, the codes themselves trimmed and
// lower-cased, empty ones dropped.
std::vector<std::string> expand_languages(taxonomy::TaxonomyDb& db, std::span<const std::string> codes);

// The common-name language list of the interface: `primary` as it is,
// then the codes of the setting `name_languages` read on `conn` (trimmed,
// empty ones and ones already listed, ignoring ASCII case, left out).
std::vector<std::string> name_cascade_on(db::Connection& conn, std::string_view primary);
// The same from the setting's value, read by the caller.
std::vector<std::string> name_cascade_of(std::string_view primary, std::string_view name_languages);
// The same with the naming mirror's primary language and the setting read on
// a pooled reader (never the writer: a caller may hold it, and the naming
// routes must not queue behind long writes).
std::vector<std::string> name_cascade(db::ReadPool& pool, const NamingMirrors& naming);
// The languages of a request's query: the non-empty trimmed pieces of
// `langs` (split at ","), else `lang` as given, else "en".
std::vector<std::string> cascade_from(const std::optional<std::string>& langs, const std::optional<std::string>& lang);

// The name the user chose for the species of classifier `label` (its text
// before any "(") in `language` or, failing that, along the language's
// taxonomy cascade ending in English; none without a taxonomy, without
// choices, or for a label the taxonomy does not know. The choices are read
// on `conn` when given, else on a reader taken from `pool` for that read.
std::optional<std::string> chosen_name_for_label_on(db::ReadPool& pool, taxonomy::TaxonomyDb* db,
                                                    std::string_view label, std::string_view language,
                                                    db::Connection* conn);
// The same over choices already read.
std::optional<std::string> chosen_name_from_choices(taxonomy::TaxonomyDb* db, std::string_view label,
                                                    std::string_view language,
                                                    const store::SpeciesNameChoices& choices);

// Lays the user's choices over `names_map` (requested scientific name ->
// common name): each of `names` with a choice along the expanded
// `languages` gets it, keyed as requested; the others keep their entry or
// stay absent.
void apply_name_choices(db::ReadPool& pool, taxonomy::TaxonomyDb& db, std::span<const std::string> names,
                        std::span<const std::string> languages, taxonomy::TaxonomyDb::NameMap& names_map);

// The requested names the taxonomy knows only as former names, each to its
// current scientific name; empty when the look-up fails.
std::map<std::string, std::string> renamed_map(taxonomy::TaxonomyDb& db, std::span<const std::string> names);

// The user's chosen names of regional forms: each of `trinomials` of
// exactly three words (as passed) to the first of `languages` (compared as
// given) with a choice, and that choice. Nothing is read when no trinomial
// has three words; a failed read gives no choices.
using FormChoiceMap = std::map<std::string, std::pair<std::string, std::string>>;
FormChoiceMap form_choices(db::ReadPool& pool, std::span<const std::string> trinomials,
                           std::span<const std::string> languages);

// Fills each subject's common names in the facts' alternative languages:
// the user's choice along the language's chain when there is one, else the
// taxonomy's name in that language. A language without either leaves no
// entry; a blank name is never stored.
void alt_common_names(taxonomy::TaxonomyDb& db, metadata_sync::PhotoFacts& facts,
                      const store::SpeciesNameChoices& choices);

}  // namespace quillo_core::keywords
