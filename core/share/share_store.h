// The sharing pages' own state, kept in the settings table: the user's
// share presets and history (one JSON object each, not interpreted here) and
// share thumbnails, stored as the data URLs the interface sent.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/db/duckdb.h"
#include "core/share/share_thumb.h"
#include "core/support/error.h"

namespace quillo_core::share {

inline constexpr std::string_view kSharePresetsKey = "share_presets";
inline constexpr std::string_view kShareHistoryKey = "share_history";
inline constexpr std::size_t kSharePresetsMax = 600'000;
inline constexpr std::size_t kShareHistoryMax = 800'000;

// The stored object; null when none is stored or the text is no longer an
// object.
nlohmann::json share_presets_read(db::Connection& conn);
nlohmann::json share_history_read(db::Connection& conn);

// Stores the object as compact JSON text. None on success, else the code:
// "not_an_object", "too_large" or "write_failed".
std::optional<std::string> share_presets_write(db::Connection& conn, const nlohmann::json& value);
std::optional<std::string> share_history_write(db::Connection& conn, const nlohmann::json& value);

}  // namespace quillo_core::share
