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

}  // namespace quillo_core::url_http
