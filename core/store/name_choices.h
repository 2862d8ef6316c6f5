// The user's own display names: a name chosen for a species
// (`species_name_choice`, keyed by the taxonomy's node id and the language
// code) or for a regional form (`form_name_choice`, keyed by the lower-cased
// trinomial and the lower-cased language code), in one language.
//
// Languages are stored trimmed and lower-cased; a trinomial is stored
// trimmed with the caller's letter case and always compared lower-cased.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "core/db/duckdb.h"
#include "core/support/error.h"

namespace quillo_core::store {

// (node id, language lower-cased) -> chosen name.
using SpeciesNameChoices = std::map<std::pair<std::int64_t, std::string>, std::string>;

// The choices of the species `node_ids`, in every language; an empty list
// reads nothing. A failed read is an error.
Result<SpeciesNameChoices> species_name_choices(db::Connection& conn, std::span<const std::int64_t> node_ids);
// Every species name choice the user made; a failed read is an error.
Result<SpeciesNameChoices> species_name_choices_all(db::Connection& conn);
// Stores `name` for the species in `language`, replacing an earlier choice.
Result<> set_species_name_choice(db::Connection& conn, std::int64_t node_id, std::string_view language,
                                 std::string_view name);
// Removes the species' choice in `language`; removing none is no failure.
Result<> clear_species_name_choice(db::Connection& conn, std::int64_t node_id, std::string_view language);

// (trinomial lower-cased, language lower-cased) -> chosen name.
using FormNameChoices = std::map<std::pair<std::string, std::string>, std::string>;

// The chosen names of the forms `trinomials` (compared lower-cased), in
// every language; a failed read is an error.
Result<FormNameChoices> form_name_choices(db::Connection& conn, std::span<const std::string> trinomials);
// Stores `name` for the form in `language`. The earlier choice of the same
// form, in whatever letter case its trinomial was written, is replaced.
Result<> set_form_name_choice(db::Connection& conn, std::string_view trinomial, std::string_view language,
                              std::string_view name);
// Removes the form's choice in `language`, any letter case of the trinomial.
Result<> clear_form_name_choice(db::Connection& conn, std::string_view trinomial, std::string_view language);

}  // namespace quillo_core::store
