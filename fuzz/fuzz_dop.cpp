// DxO PhotoLab sidecars: the table grammar and every reader over it.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <string_view>

#include "core/sources/dop.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace dop = quillo_core::dop;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (auto info = dop::read_info(text)) {
        if (info->variants.empty()) __builtin_trap();
        const auto& v = info->latest_variant();
        if (v.uuid.empty() || v.orientation < 1 || v.orientation > 8) __builtin_trap();
    }
    if (auto f = dop::read_fields(text)) {
        for (const auto& path : f->keywords)
            if (path.empty()) __builtin_trap();
    }
    (void)dop::latest_item_open(text);
    // Every brace opens a table the grammar must read or refuse (the first
    // few: each parse is linear in the input).
    int braces = 0;
    for (std::size_t i = 0; i < text.size() && braces < 64; ++i) {
        if (text[i] != '{') continue;
        ++braces;
        if (auto t = dop::entries(text, i)) {
            if (t->close <= i || t->close >= text.size() || text[t->close] != '}') __builtin_trap();
            for (const auto& e : t->entries) {
                if (e.value.begin > e.value.end || e.value.end > t->close) __builtin_trap();
                (void)dop::scalar(text, e.value);
                (void)dop::lua_unquote(text.substr(e.value.begin, e.value.end - e.value.begin));
            }
        }
    }
    // The rating reader works on files: the input becomes this process's
    // sidecar of a photo that does not exist.
    static const std::string photo = "/tmp/quillo-fuzz-dop-" + std::to_string(::getpid()) + ".jpg";
    {
        std::ofstream out(photo + ".dop", std::ios::binary | std::ios::trunc);
        out.write(text.data(), static_cast<std::streamsize>(text.size()));
    }
    if (auto r = dop::read_rating(photo); r && *r > 5) __builtin_trap();
    return 0;
}
