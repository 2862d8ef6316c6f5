// The threatened-species card read from the database.
#pragma once

#include "app/home_index/places_sql.h"

namespace quillo_tauri::server {

// {"levels": [...]} in the order CR, EN, VU, levels with photos only.
DashValue iucn_summary_value(quillo_core::db::Connection& conn, const CardScope& scope,
                             const quillo_core::collections::GearGroupMap& groups, float threshold);

}  // namespace quillo_tauri::server
