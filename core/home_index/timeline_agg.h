// The timeline from the home index: photos per day (or hour) with the most
// photographed place and the photos per group, and the photos off the axis.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/home_index/home_index.h"
#include "core/review/collections/sections.h"

namespace quillo_tauri::server {
struct CardScope;
}

namespace quillo_core::home_index_agg {

// "YYYY-MM-DD" of the bucket starting at `start_ms` (proleptic Gregorian, at
// least four year digits), with " HH" when `hourly`.
std::string bucket_key(std::int64_t start_ms, bool hourly);

// {"buckets", "dated", "undated", "implausible"}, or none when the index
// cannot answer the scope or the scope without its period. `now_ms` is the
// database's clock, which judges photos without a session start.
std::optional<nlohmann::json> timeline_value(const home_index::HomeIndex& ix,
                                             const quillo_tauri::server::CardScope& scope,
                                             const std::optional<collections::GearGroupMap>& groups, bool hourly,
                                             std::int64_t now_ms, float threshold);

}  // namespace quillo_core::home_index_agg
