// The replies of the species-list routes: their error answers, and the
// candidate list of resolve-candidates with those outside the active list
// moved to the end and marked.
#pragma once

#include <optional>
#include <span>
#include <string>

#include <nlohmann/json.hpp>

#include "app/http/http.h"
#include "core/species_lists/species_lists.h"
#include "core/support/error.h"
#include "core/taxonomy/types.h"

namespace quillo_tauri::server {

// `status` with {"error": message}.
Response species_list_error(unsigned status, std::string message);
// The same for an error value, with its top-level message only (the chain
// of causes is left out). A failure inside the server (status 500 and above)
// answers "internal error" and keeps the whole error in the durable log.
Response species_list_error(unsigned status, const quillo_core::Error& error);

// Every candidate's JSON (null for one that cannot be serialised). Without
// an active list, in input order and unchanged; with one, in the order of
// `relegate`, every object gaining "outside_list". Nothing is stored.
std::vector<nlohmann::json> candidates_with_species_list(
    std::span<const quillo_core::taxonomy::ResolvedCandidate> candidates,
    const std::optional<quillo_core::species_lists::ActiveList>& active);

}  // namespace quillo_tauri::server
