// The user's own display names (`form_name_choice`): a name chosen for a
// regional form in one language, keyed by the lower-cased trinomial and the
// lower-cased language code.
#pragma once

#include <map>
#include <span>
#include <string>
#include <utility>

#include "core/db/duckdb.h"
#include "core/support/error.h"

namespace quillo_core::store {

// (trinomial lower-cased, language lower-cased) -> chosen name.
using FormNameChoices = std::map<std::pair<std::string, std::string>, std::string>;

// The chosen names of the forms `trinomials` (compared lower-cased), in
// every language; a failed read is an error.
Result<FormNameChoices> form_name_choices(db::Connection& conn, std::span<const std::string> trinomials);

}  // namespace quillo_core::store
