// The gear page read from the database.
#pragma once

#include <string_view>

#include "app/home_index/places_sql.h"

namespace quillo_tauri::server {

// The gear columns; the route passes one of these, never request text.
inline constexpr std::string_view kLensColumn = "i.lens";
inline constexpr std::string_view kCameraColumn = "i.camera_model";

// {"gears", "groups", "rows"}, or {"error", "gears": [], "groups": [],
// "rows": []} when a statement fails.
DashValue gear_rows_value(quillo_core::db::Connection& conn, const CardScope& scope, std::string_view gear,
                          const quillo_core::collections::GearGroupMap& groups, float threshold);

}  // namespace quillo_tauri::server

namespace quillo_tauri::server {

// {"distinct", "rows"} per gear, or {"distinct": 0, "error", "rows": []}
// when a statement fails.
DashValue gear_summary_value(quillo_core::db::Connection& conn, const CardScope& scope, std::string_view gear,
                             const quillo_core::collections::GearGroupMap& groups, float threshold);

}  // namespace quillo_tauri::server
