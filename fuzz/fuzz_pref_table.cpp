// Lightroom Classic's preference table text, as any bytes: reading what was
// written from a reading gives the same entries, and an escaped entry is
// always read back whole, as one entry.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/lightroom/pref_table.h"

namespace {

void check(bool ok) {
    if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace lr = quillo_core::lrcat;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto entries = lr::parse_pref_table(text);
    for (const auto& e : entries) check(e.find('\n') == std::string::npos && e.find("\"]") == std::string::npos);
    check(lr::parse_pref_table(lr::format_pref_table(entries)) == entries);

    const std::string escaped = lr::lua_escape_pref_entry(text);
    check(escaped.find('"') == std::string::npos && escaped.find('\n') == std::string::npos);
    const auto back = lr::parse_pref_table(lr::format_pref_table({escaped}));
    check(back.size() == 1 && back[0] == escaped);
    return 0;
}
