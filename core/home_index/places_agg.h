// The places page from the home index: one row per place a counted photo
// is filed under, with its photos, mean position and photos per group.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/home_index/home_index.h"
#include "core/review/collections/sections.h"

namespace quillo_tauri::server {
struct CardScope;
}

namespace quillo_core::home_index_agg {

// The match keys of photo row `row` (own key, country, place key,
// qualified key; each once, missing ones left out), into `out`.
void place_rows_of(const home_index::HomeIndex& ix, std::size_t row, std::vector<std::uint32_t>& out);

// {"places": [...]}, or none when the index cannot answer the scope.
std::optional<nlohmann::json> places_value(const home_index::HomeIndex& ix, const quillo_tauri::server::CardScope& scope,
                                           const std::optional<collections::GearGroupMap>& groups, float threshold);

}  // namespace quillo_core::home_index_agg
