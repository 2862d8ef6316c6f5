// GET /filter/options: the values each filter of the panel can take among
// the photos of the current card scope.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "app/browse/browse_context.h"
#include "app/http/router.h"
#include "core/db/duckdb.h"
#include "core/review/card_scope.h"

namespace quillo_tauri::server::browse {

// {"ratings", "colors", "formats", "focals", "lenses", "cameras",
// "countries", "places", "catalogs", "iucn", "focus", "dateMin",
// "dateMax"}. Each list is its own statement: one that fails leaves its
// list empty (or both dates null), sets `*failed` when given, and the
// others are still read.
nlohmann::json filter_options_value(quillo_core::db::Connection& conn, const CardScope& scope, float threshold,
                                    bool* failed = nullptr);

// A focal length as the panel lists it: "50" for 50.0, "56.3" for 56.25.
std::string focal_text(double mm);

void handle_filter_options(const BrowseContext& state, Request& req, Responder res);

}  // namespace quillo_tauri::server::browse
