// The read-only geography routes the maps and place pickers use:
//   GET /geo/countries       every country with a point inside it
//   GET /geo/land            the land outlines (GeoJSON, as compiled in)
//   GET /geo/outlines        the country outlines (GeoJSON, cached a year)
//   GET /geo/places/search   places whose name starts with "q"
// Missing geography never fails a route: the lists come back empty.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/http/router.h"
#include "app/places/places_context.h"

namespace quillo_tauri::server::places {

// {"countries": [{"code", "lat", "lon", "name"} ...]} in the index's name
// order; a country without an interior point has no "lat"/"lon".
nlohmann::json countries_reply(const quillo_core::geo::GeoIndex* index);

// The limit a search runs with: 8 when absent, then clamped to 1..20.
std::int64_t search_limit(std::optional<std::uint64_t> given);

// {"places": [{"name", "cc", "country", "lat", "lon", "population"} ...]};
// "country" is null for a code the index does not know.
nlohmann::json places_reply(const PlacesContext& ctx, std::string_view q, std::int64_t limit);

void register_routes(Router& router, const PlacesContext& ctx);

}  // namespace quillo_tauri::server::places
