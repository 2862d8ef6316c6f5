// The Photos library as this build sees it: no Photos access exists, so
// its add and rescan requests answer the refusal the source gives when its
// access is missing. Nothing is registered and nothing is queued.
#pragma once

#include <nlohmann/json.hpp>

namespace quillo_tauri::server::source {

// Photos access is not granted: {"ok": false, "error": "apple_not_authorized"}.
nlohmann::json apple_source_unavailable();

}  // namespace quillo_tauri::server::source
