// The dashboard globe: the range cells of the scope's species, each cell
// with the animal class most of those species there belong to.
#pragma once

#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/db/duckdb.h"
#include "core/review/card_scope.h"
#include "core/review/collections/sections.h"

namespace quillo_tauri::server {

struct TaxonomySlot;

// The species names of the scope's boxes that are not rejected and pass
// the floor; under the families filter only those with photos in a listed
// group. A failed read gives the names read before it (none at all when
// the statement fails), and sets `*failed` when given.
std::vector<std::string> globe_species(quillo_core::db::Connection& conn, const CardScope& scope,
                                       const quillo_core::collections::GearGroupMap& groups, float threshold,
                                       bool* failed = nullptr);

// {"cells": flat (lat, lon, class position) triples, "classes", "count",
// "species"} from the taxonomy's range cells, holding the slot's lock for
// the query; {"cells": [], "classes": [], "error"} when no taxonomy is
// installed or the query fails.
nlohmann::json globe_reply(TaxonomySlot& slot, std::span<const std::string> names);

}  // namespace quillo_tauri::server
