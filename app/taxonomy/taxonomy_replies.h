// The answers the taxonomy and naming routes share: an error object, and a
// failure inside the server, whose cause goes to the durable log while the
// client learns only that it happened.
#pragma once

#include <string>
#include <string_view>

#include "app/http/http.h"
#include "core/support/error.h"

namespace quillo_tauri::server {

inline constexpr std::string_view kTaxonomyNotLoaded = "taxonomy not loaded";

// `status` with {"error": message}.
Response taxonomy_error(unsigned status, std::string message);
// 500 {"error": "internal error"}; "`what`: cause" goes to the durable log.
Response taxonomy_failure(std::string_view what, const quillo_core::Error& error);

}  // namespace quillo_tauri::server
