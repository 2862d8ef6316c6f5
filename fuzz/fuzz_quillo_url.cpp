// The program's own links, as any application or web page can hand them
// over: whatever the text, an open link holds 1 to 5000 trimmed, non-empty
// identifiers and a focus only when it is one of them.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "app/api/quillo_link.h"
#include "core/text/text.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace v1 = quillo_tauri::server::v1;
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    for (const std::string& text : {std::string(bytes), "quillo://open?" + std::string(bytes)}) {
        const auto link = v1::parse_quillo_url(text);
        if (!link) continue;
        if (const auto* open = std::get_if<v1::QuilloLink::Open>(&link->value)) {
            if (open->ids.empty() || open->ids.size() > v1::kMaxLinkIds) __builtin_trap();
            for (const auto& id : open->ids)
                if (id.empty() || quillo_core::taxonomy::trim_unicode(id) != id) __builtin_trap();
            if (open->focus && std::find(open->ids.begin(), open->ids.end(), *open->focus) == open->ids.end())
                __builtin_trap();
        }
        // Parsing is pure: the same text gives the same link.
        if (v1::parse_quillo_url(text) != link) __builtin_trap();
    }
    return 0;
}
