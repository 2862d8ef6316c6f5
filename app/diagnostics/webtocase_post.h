// Posting a case form to the help desk over libcurl.
#pragma once

#include <chrono>
#include <expected>

#include "core/diagnostics/webtocase.h"
#include "core/support/config.h"

namespace quillo_tauri::server {

// Why a post cannot start when the configuration names no help desk.
inline constexpr std::string_view kNoHelpDeskAddress = "no help desk address configured";
// The total time of one post, connection to the end of the answer.
inline constexpr std::chrono::milliseconds kWebToCaseTimeout{30'000};

// POSTs `form` as multipart/form-data to "/support/WebToCase" at the desk's
// origin (HTTPS, or http to a loopback host), with `Referer` and `Origin`
// naming that origin, following no redirect. A 2xx is a success, and so is
// a 3xx whose Location is the configured thank-you page: the desk also
// redirects when it turns a case away, so any other redirect is Refused with
// its status (its Location logged). Other statuses are Refused; no desk, a
// connection failure or the time-out are Unreachable.
std::expected<void, quillo_core::diagnostics::WebToCaseError> post_webtocase(
    const quillo_core::diagnostics::MultipartForm& form, const quillo_core::config::HelpDeskConfig& desk,
    std::chrono::milliseconds timeout = kWebToCaseTimeout);

}  // namespace quillo_tauri::server
