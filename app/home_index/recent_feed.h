// The feed of photos that received their first new box since a cursor,
// oldest first, for the live view.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/home_index/dashboard_options.h"
#include "core/db/duckdb.h"
#include "core/review/collections/sections.h"
#include "core/support/error.h"

namespace quillo_tauri::server {

using dashboard::recent_limit;

// {"cursor", "photos"}. Without `since` only the cursor: the newest box's
// time ("" when there is none). With it, the photos whose first box after
// `since` is the oldest, at most `limit` of them plus every further photo
// whose first new box has the page's last time, so the next call, from that
// time, misses none. An error when a statement fails.
quillo_core::Result<nlohmann::json> recent_value(quillo_core::db::Connection& conn, std::string_view since,
                                                 std::int64_t limit,
                                                 const quillo_core::collections::GearGroupMap& groups);

}  // namespace quillo_tauri::server
