// The timeline read from the database.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "app/home_index/group_sets.h"
#include "app/home_index/places_sql.h"

namespace quillo_tauri::server {

// The bucket formats; the route passes one of these, never request text.
inline constexpr std::string_view kDayFormat = "%Y-%m-%d";
inline constexpr std::string_view kHourFormat = "%Y-%m-%d %H";

// {"buckets", "dated", "undated", "implausible"}.
DashValue timeline_value(quillo_core::db::Connection& conn, const CardScope& scope,
                         const std::optional<quillo_core::collections::GearGroupMap>& groups, std::string_view format,
                         float threshold);

// The photos of `scope` meeting `condition` (a fixed text over i) that
// would count on the timeline; with a families list, those with a box of
// one of its groups.
std::uint64_t timeline_off_axis_count(quillo_core::db::Connection& conn, const CardScope& scope,
                                      const std::vector<std::string>& fams,
                                      const std::optional<quillo_core::collections::GearGroupMap>& groups,
                                      const quillo_core::collections::SectionMap& sections,
                                      std::string_view condition, float threshold, bool* failed = nullptr);

}  // namespace quillo_tauri::server
