// The small catalog services the batch machinery asks of the Lightroom
// Classic side: the photo list of a request, the stored path of a catalog,
// the photos a catalog already holds, and the scopes armed for the plug-in
// to fetch by token.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/db/gate.h"
#include "core/support/guarded.h"

namespace quillo_tauri::lrcat {

// The photo identifiers of a request body's "lr_ids": each string trimmed
// of surrounding white space; non-strings and strings left empty ignored;
// duplicates dropped (first occurrence kept); in array order. Empty when the
// key is absent or not an array.
std::vector<std::string> rerun_lr_ids(const nlohmann::json& body);

// The stored path of the source `catalog`; none when it has no row, no
// path, or the read fails.
std::optional<std::string> lrcat_path_for(quillo_core::db::ReadPool& pool, const std::string& catalog);

// The photo identifiers of the source `catalog`; empty when the read fails.
std::set<std::string> known_lr_ids(quillo_core::db::ReadPool& pool, const std::string& catalog);

// Selections armed for the plug-in, by token.
using ArmedLrScopes = quillo_core::Guarded<std::map<std::string, std::vector<std::string>>>;

// Keeps the selection's nodes under a new token (the current time in
// nanoseconds, hexadecimal) and gives the token and the number of nodes.
// A selection with no node that is non-blank gives no token.
std::optional<std::pair<std::string, std::size_t>> arm_lr_scope(ArmedLrScopes& scopes,
                                                                const std::vector<std::string>& nodes);

}  // namespace quillo_tauri::lrcat
