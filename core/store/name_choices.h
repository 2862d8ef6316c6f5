// The user's own display names: a name chosen for a species
// (`species_name_choice`, keyed by the taxonomy's node id and the language
// code) or for a regional form (`form_name_choice`, keyed by the lower-cased
// trinomial and the lower-cased language code), in one language.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <utility>

#include "core/db/duckdb.h"
#include "core/support/error.h"

namespace quillo_core::store {

// (node id, language as stored) -> chosen name.
using SpeciesNameChoices = std::map<std::pair<std::int64_t, std::string>, std::string>;

// Every species name choice the user made; a failed read is an error.
Result<SpeciesNameChoices> species_name_choices_all(db::Connection& conn);

// (trinomial lower-cased, language lower-cased) -> chosen name.
using FormNameChoices = std::map<std::pair<std::string, std::string>, std::string>;

// The chosen names of the forms `trinomials` (compared lower-cased), in
// every language; a failed read is an error.
Result<FormNameChoices> form_name_choices(db::Connection& conn, std::span<const std::string> trinomials);

}  // namespace quillo_core::store
