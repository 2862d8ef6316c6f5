// The installation's local API token and the guard that requires it.
//
// The token lives in `local-api-token` in the application support folder,
// created 0600 when missing; the interface, the plug-in and the tests read
// it from there. It is never logged. Clients send it in the X-Quillo-Token
// header; routes of images loaded by <img> may also take it from the
// cookie the window shell sets. Comparison takes constant time.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "app/http/http.h"
#include "app/http/refusal_log.h"
#include "app/http/router.h"
#include "app/http/server.h"
#include "core/support/error.h"

namespace quillo_tauri::server::local_auth {

inline constexpr std::string_view kTokenFile = "local-api-token";
inline constexpr std::string_view kTokenHeader = "X-Quillo-Token";
inline constexpr std::string_view kTokenCookie = "quillo_token";

// Reads the token file in `dir`, creating folder and file (0600) when
// missing or unusable; a readable file with looser permissions is narrowed.
quillo_core::Result<std::string> load_or_create(const std::filesystem::path& dir);

// The process-wide token (TOKEN): initialised on first use from
// load_or_create(app_support_dir); when that fails, a durable line and a
// fresh token kept in memory only. Never fails.
const std::string& token();

// A fresh random token (64 hex characters).
std::string generate_token();

bool constant_time_equals(std::string_view a, std::string_view b);

// Whether a path with the given route access needs the token. The
// destructive maintenance paths always do, whatever their flag.
bool requires_token(std::string_view path, Access access);

// The guard middleware: 401 "unauthorized" when the token is required and
// missing or wrong; on open routes a wrong token is logged and accepted.
// A request carrying the token header more than once is ambiguous and
// refused with 400 on any route. Refusals are logged through `refusals`
// (a fresh log when none is given).
Middleware guard(std::string expected_token, std::shared_ptr<RefusalLog> refusals = nullptr);

// The same decision from the headers alone, for the server to take before
// it reads a body: refused where the guard refuses (or the router answers
// an unknown path or method), authenticated when the token is right, open
// otherwise.
HeaderCheck header_check(std::string expected_token);

}  // namespace quillo_tauri::server::local_auth
