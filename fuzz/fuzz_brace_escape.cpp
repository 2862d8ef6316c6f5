// The brace escape of the plug-in's poll answers, on any JSON value: the
// escaped text is JSON again, reads back to the same value, and holds no
// brace inside a string.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/runtime/pending_action.h"

namespace {

void check(bool ok) {
    if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using nlohmann::json;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto value = json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (value.is_discarded()) return 0;
    // Written as the poll writes it (invalid UTF-8 replaced).
    const std::string dumped = value.dump(-1, ' ', false, json::error_handler_t::replace);
    const std::string escaped = quillo_tauri::server::bridge::escape_braces_in_json_strings(dumped);
    const auto back = json::parse(escaped, nullptr, false);
    check(!back.is_discarded());
    check(back == json::parse(dumped, nullptr, false));
    bool in_string = false, escape = false;
    for (char c : escaped) {
        if (!in_string) {
            in_string = c == '"';
        } else if (escape) {
            escape = false;
        } else if (c == '\\') {
            escape = true;
        } else if (c == '"') {
            in_string = false;
        } else {
            check(c != '{' && c != '}');
        }
    }
    return 0;
}
