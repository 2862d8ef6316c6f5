// The place a photo's IPTC texts name, applied to its row.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/db/duckdb.h"
#include "core/support/error.h"

namespace quillo_tauri::server {

// Stores the first usable place text (location, else city, else state but
// only for a photo without coordinates) in `images.location` unless the
// photo was placed by hand, and fills an empty `country_code` with the
// upper-cased code. Blank texts are not places.
quillo_core::Result<> apply_iptc_place(quillo_core::db::Connection& conn, std::string_view lr_id,
                                       const std::optional<std::string>& location,
                                       const std::optional<std::string>& city,
                                       const std::optional<std::string>& state,
                                       const std::optional<std::string>& country_code);

}  // namespace quillo_tauri::server
