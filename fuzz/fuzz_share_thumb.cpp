// Share thumbnails as any text a client may send: the reader never fails,
// accepts only the three image types, and a payload it accepts is the one
// standard encoding of the bytes it gives back.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/share/share_thumb.h"

namespace {

void check(bool ok) {
    if (!ok) __builtin_trap();
}

std::string encode(const std::vector<std::uint8_t>& b) {
    static constexpr char a[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    for (; i + 3 <= b.size(); i += 3) {
        const std::uint32_t v = (b[i] << 16) | (b[i + 1] << 8) | b[i + 2];
        for (int s = 18; s >= 0; s -= 6) out += a[(v >> s) & 63];
    }
    if (b.size() - i == 1) {
        const std::uint32_t v = b[i] << 16;
        out += a[(v >> 18) & 63];
        out += a[(v >> 12) & 63];
        out += "==";
    } else if (b.size() - i == 2) {
        const std::uint32_t v = (b[i] << 16) | (b[i + 1] << 8);
        out += a[(v >> 18) & 63];
        out += a[(v >> 12) & 63];
        out += a[(v >> 6) & 63];
        out += '=';
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace share = quillo_core::share;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto thumb = share::share_thumb_bytes(text);
    (void)share::valid_share_thumb_id(text);
    if (!thumb) return 0;
    check(thumb->media_type == "image/png" || thumb->media_type == "image/jpeg" || thumb->media_type == "image/webp");
    const std::string head = "data:" + thumb->media_type + ";base64,";
    check(text.substr(0, head.size()) == head);
    check(text.substr(head.size()) == encode(thumb->bytes));
    return 0;
}
