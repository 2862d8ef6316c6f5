// The error answers of the taxonomy and naming routes: a status with
// {"error": message}.
#pragma once

#include <string>
#include <string_view>

#include "app/http/http.h"
#include "core/support/error.h"

namespace quillo_tauri::server {

// What a route that cannot answer without the taxonomy says.
inline constexpr std::string_view kTaxonomyNotLoaded = "taxonomy not loaded";

// `status` with {"error": message}.
Response error_reply(unsigned status, std::string message);
// The same for an error value, with its top-level message only (the chain
// of causes is left out). A failure inside the server (status 500 and above)
// answers "internal error" and keeps the whole error in the durable log
// under `area`.
Response error_reply(unsigned status, const quillo_core::Error& error, std::string_view area);

}  // namespace quillo_tauri::server
