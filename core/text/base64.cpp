/*
 * Turns padded base64 text into bytes, four symbols at a time, through a lookup table filled at
 * compile time. Each group is packed into 24 bits, checked for leftover bits and written out as
 * one to three bytes.
 */
#include "core/text/base64.h"

#include <array>

namespace quillo_core::text {
namespace {

// -1 for a byte outside the standard alphabet.
constexpr std::array<std::int8_t, 256> kBase64 = [] {
    std::array<std::int8_t, 256> t{};
    t.fill(-1);
    constexpr std::string_view a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (std::size_t i = 0; i < a.size(); ++i) t[static_cast<unsigned char>(a[i])] = static_cast<std::int8_t>(i);
    return t;
}();

}  // namespace

std::optional<std::vector<std::uint8_t>> decode_base64_strict(std::string_view s) {
    if (s.size() % 4 != 0) return std::nullopt;
    std::vector<std::uint8_t> out;
    out.reserve(s.size() / 4 * 3);
    for (std::size_t i = 0; i < s.size(); i += 4) {
        const bool last = i + 4 == s.size();
        std::size_t pad = 0;
        // Only the last group may end in "="; anywhere else "=" finds -1 in the table and ends the
        // decoding.
        if (last) {
            if (s[i + 3] == '=') ++pad;
            if (pad && s[i + 2] == '=') ++pad;
        }
        std::uint32_t v = 0;
        for (std::size_t k = 0; k < 4; ++k) {
            std::int8_t d = 0;
            if (k < 4 - pad) {
                d = kBase64[static_cast<unsigned char>(s[i + k])];
                if (d < 0) return std::nullopt;
            }
            v = (v << 6) | static_cast<std::uint32_t>(d);
        }
        // "QQ==" packs to 0x410000 and gives the byte 0x41; "QR==" packs to 0x411000, whose low 16
        // bits are not zero, and is refused.
        if ((pad == 1 && (v & 0xFF) != 0) || (pad == 2 && (v & 0xFFFF) != 0)) return std::nullopt;
        out.push_back(static_cast<std::uint8_t>(v >> 16));
        if (pad < 2) out.push_back(static_cast<std::uint8_t>(v >> 8));
        if (pad < 1) out.push_back(static_cast<std::uint8_t>(v));
    }
    return out;
}

}  // namespace quillo_core::text
