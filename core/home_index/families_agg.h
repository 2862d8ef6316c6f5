// The families summary from the home index: the twin of the database
// summary, group by group.
#pragma once

#include <optional>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "core/home_index/home_index.h"
#include "core/review/collections/sections.h"

namespace quillo_tauri::server {
struct CardScope;
}

namespace quillo_core::home_index_agg {

// {"species", "photos", "detections", "totalSpecies", "totalPhotos"}: each
// species key counts in the group its boxes vote for (their own taxon's
// group, ties to the smaller name), the totals over the groups of `totals`
// (all when none). None when the index cannot answer the scope.
std::optional<nlohmann::json> families_summary_value(const home_index::HomeIndex& ix,
                                                     const quillo_tauri::server::CardScope& scope,
                                                     const collections::GearGroupMap& groups,
                                                     const std::optional<std::set<std::string, std::less<>>>& totals,
                                                     float threshold);

}  // namespace quillo_core::home_index_agg
