// The statistics card and the per-catalog statistics from the statistics
// facts: the same object the database scan gives, from two passes over the
// facts' columns.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/home_index/stats_facts.h"

namespace quillo_core::home_index_agg {

using home_index::StatsFacts;

// The whole library's card, kept in the facts' memo per floor.
nlohmann::json stats_value(const StatsFacts& facts, float floor);
// The card of the boxes whose photo row exists and belongs to `catalog`
// when given ("analyzed" then counts the catalog's photos, and neither
// "topSpecies" nor "countryCounts" is present); the whole card otherwise.
nlohmann::json stats_parts(const StatsFacts& facts, const std::optional<std::string>& catalog, float floor);
// `stats_parts` of the catalog with "catalog".
nlohmann::json catalog_stats_value(const StatsFacts& facts, const std::string& catalog, float floor);

}  // namespace quillo_core::home_index_agg
