// The standard reason phrases of HTTP status codes, for messages about
// answers of other servers (whose own phrase may be anything, or absent
// under HTTP/2).
#pragma once

#include <string_view>

namespace quillo_tauri::server {

// "Service Unavailable" for 503; "<unknown-status>" for a code without one.
std::string_view reason_phrase(unsigned status);

}  // namespace quillo_tauri::server
