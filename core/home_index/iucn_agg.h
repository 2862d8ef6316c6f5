// The threatened-species card from the home index: species and photos per
// IUCN level of the scope's boxes.
#pragma once

#include <optional>

#include <nlohmann/json.hpp>

#include "core/home_index/home_index.h"
#include "core/review/collections/sections.h"

namespace quillo_tauri::server {
struct CardScope;
}

namespace quillo_core::home_index_agg {

// {"levels": [...]} in the order CR, EN, VU, levels with photos only; none
// when the index cannot answer the scope.
std::optional<nlohmann::json> iucn_summary_value(const home_index::HomeIndex& ix,
                                                 const quillo_tauri::server::CardScope& scope,
                                                 const collections::GearGroupMap& groups, float threshold);

}  // namespace quillo_core::home_index_agg
