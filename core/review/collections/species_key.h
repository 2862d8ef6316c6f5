// The one key by which detections are grouped per species, in SQL and in
// memory; the two forms agree (tests check them against each other).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/db/duckdb.h"
#include "core/review/collections/sections.h"

namespace quillo_tauri::server {
struct CardScope;
}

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

// Species key → section for the boxes of `scope`: every box that is not
// rejected and passes the detector floor `threshold` votes for the section
// `groups` gives its taxonomy (validated, else top candidate) and detector
// label; the majority wins. Never fails: a failed read keeps the votes read
// before it (none at all when the statement fails) and sets `*failed` when
// given.
SectionMap scope_section_map(db::Connection& conn, const quillo_tauri::server::CardScope& scope,
                             const GearGroupMap& groups, float threshold, bool* failed = nullptr);

}  // namespace quillo_core::collections
