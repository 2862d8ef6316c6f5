// Web links the interface may hand to the browser.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quillo_core::url_http {

// The link trimmed and parsed; accepted only with the scheme http or https
// and a non-empty host. Answers its normalised text (scheme and host in
// lower case, default port dropped, "/" for an empty path, spaces and
// other bytes a URL cannot hold percent-encoded), or none.
std::optional<std::string> url_http_valide(std::string_view text);

// The one test of "this machine" wherever plain http is allowed: the host
// of a URL is "localhost", an IPv4 address in 127.0.0.0/8 written whole, or
// ::1 (with or without a URL's brackets), in any case.
bool is_loopback_host(std::string_view host);

}  // namespace quillo_core::url_http
