// The families summary read from the database: per dashboard group, the
// species it wins by majority vote and their photos and boxes, with totals
// over a chosen set of groups.
#pragma once

#include <optional>
#include <set>
#include <string>

#include "app/home_index/dashboard_options.h"
#include "app/home_index/places_sql.h"
#include "core/db/duckdb.h"
#include "core/review/card_scope.h"
#include "core/review/collections/sections.h"

namespace quillo_tauri::server {

using dashboard::TotalGroups;
using dashboard::total_groups_of;

// {"species", "photos", "detections", "totalSpecies", "totalPhotos"}; the
// totals count the groups of `totals` (every group when none). A failed
// read answers {"species": {}, "photos": {}, "detections": {}, "error"},
// marked failed so that it is never stored.
DashValue families_summary_value_with(quillo_core::db::Connection& conn, const CardScope& scope,
                                      const quillo_core::collections::GearGroupMap& groups, const TotalGroups& totals,
                                      float threshold);

}  // namespace quillo_tauri::server
