// The places page and its map points read from the database.
#pragma once

#include <cstdint>
#include <optional>

#include <nlohmann/json.hpp>

#include "core/db/duckdb.h"
#include "core/review/card_scope.h"
#include "core/review/collections/sections.h"

namespace quillo_tauri::server {

// A reply with whether a statement failed; the reply keeps its form either
// way (an empty list for a failed main statement).
struct DashValue {
    nlohmann::json value;
    bool failed = false;
};

// {"places": [...]}: one row per place of the counted photos.
DashValue places_value(quillo_core::db::Connection& conn, const CardScope& scope,
                       const std::optional<quillo_core::collections::GearGroupMap>& groups, float threshold);

// {"photos": [...]} of the scope's places, newest first, at most `limit`;
// an empty list without touching the database when no place is asked for.
DashValue places_photos_value(quillo_core::db::Connection& conn, const CardScope& scope, std::int64_t limit,
                              float threshold);


}  // namespace quillo_tauri::server
