// The one key by which detections are grouped per species, in SQL and in
// memory; the two forms agree (tests check them against each other).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quillo_core::collections {

// SQL expression of the current species key of the detections row `alias`
// (the caller's own alias such as "d"; never user text).
std::string species_key_sql(std::string_view alias);
// The same for alias "d", reading genus, epithet and label from the list
// column `top_j_` the caller's query defines.
std::string species_key_from_top_sql();
// The in-memory key.
std::optional<std::string> species_key(bool validated, const std::optional<std::string>& validated_species,
                                       std::string_view genus, std::string_view epithet, std::string_view label);

}  // namespace quillo_core::collections
