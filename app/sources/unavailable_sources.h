// The Photos library and Google Photos as this build sees them: no Photos
// access and no Google sign-in exist, so their add and rescan requests
// answer the refusal each of those sources gives when its access is
// missing. Nothing is registered and nothing is queued.
#pragma once

#include <nlohmann/json.hpp>

namespace quillo_tauri::server::source {

// Photos access is not granted: {"ok": false, "error": "apple_not_authorized"}.
nlohmann::json apple_source_unavailable();
// No usable Google access token: {"ok": false, "error": "google_reauth_required"}.
nlohmann::json google_source_unavailable();

}  // namespace quillo_tauri::server::source
