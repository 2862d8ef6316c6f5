// The species page read from the database: one card per species (and per
// named dog breed when breed cards are on) with its figures, covers, groups
// and catalogs, and the page's totals.
#pragma once

#include <functional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/db/duckdb.h"
#include "core/review/card_scope.h"
#include "core/review/collections/sections.h"
#include "core/support/error.h"

namespace quillo_tauri::server {

// Called with a statement's name ("cards", "covers", "groups", "catalogs",
// "photos", "places", "validated") just before it runs; tests use it to
// break the working table under a statement.
using CardsStepHook = std::function<void(std::string_view step)>;

// {"cards", "count", "rankLevelCount", "photosDistinct", "familiesDistinct",
// "placesDistinct", "validatedPhotos"} over the boxes of `scope` at or above
// `threshold` (or without a detector confidence). The rows are kept once in
// a TEMP table of `conn` (never of the database file), dropped on every way
// out. An error carries the database's message of the first failed statement.
quillo_core::Result<nlohmann::json> species_cards_value(quillo_core::db::Connection& conn, const CardScope& scope,
                                                        const quillo_core::collections::GearGroupMap& groups,
                                                        float threshold, const CardsStepHook& before_step = {});

}  // namespace quillo_tauri::server
