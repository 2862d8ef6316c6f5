// Attachment names as any text a client may send: the sanitised name is
// never empty, at most 120 characters of well-formed UTF-8, and holds no
// path separator, double quote or control character.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/diagnostics/webtocase.h"
#include "core/text/text.h"

namespace {

void check(bool ok) {
    if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace tx = quillo_core::taxonomy;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const std::string name = quillo_core::diagnostics::sanitize_attachment_name(text);
    check(!name.empty());
    check(tx::valid_utf8(name));
    check(tx::utf8_prefix(name, 120).size() == name.size());
    for (std::size_t i = 0; i < name.size(); ++i) {
        const auto b = static_cast<unsigned char>(name[i]);
        check(b != '/' && b != '\\' && b != '"' && b >= 0x20 && b != 0x7F);
        // No C1 control (C2 80 to C2 9F).
        if (b == 0xC2 && i + 1 < name.size()) check(static_cast<unsigned char>(name[i + 1]) > 0x9F);
    }
    return 0;
}
