// The lists of the /v1 queries: "a, b,,c" is {"a", "b", "c"}.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/text/text.h"

namespace quillo_tauri::server::v1 {

// Split at commas, each piece trimmed, empty pieces dropped; order and
// repeats kept.
inline std::vector<std::string> split_comma_list(std::string_view text) {
    std::vector<std::string> out;
    std::size_t at = 0;
    while (true) {
        const std::size_t comma = text.find(',', at);
        const std::string_view piece = quillo_core::taxonomy::trim_unicode(
            text.substr(at, comma == std::string_view::npos ? std::string_view::npos : comma - at));
        if (!piece.empty()) out.emplace_back(piece);
        if (comma == std::string_view::npos) break;
        at = comma + 1;
    }
    return out;
}

}  // namespace quillo_tauri::server::v1
