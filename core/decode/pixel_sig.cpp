/*
 * Walks the JPEG's marker segments from byte 2, skipping each by its length, and on reaching the
 * scan marker hashes from that marker to the end of the buffer.
 */
#include "core/decode/pixel_sig.h"

#include <blake3.h>

namespace quillo_core::pixel_sig {

std::optional<std::string> pixel_sig(std::span<const std::uint8_t> b) {
    const std::size_t n = b.size();
    if (n < 6 || b[0] != 0xFF || b[1] != 0xD8) return std::nullopt;
    std::size_t p = 2;
    while (n - p >= 4) {
        if (b[p] != 0xFF) return std::nullopt;
        const std::uint8_t m = b[p + 1];
        // A fill byte: move one on, so the next 0xFF is tried as the marker's start.
        if (m == 0xFF) {
            p += 1;
            continue;
        }
        // These markers carry no length field.
        if (m == 0x01 || (m >= 0xD0 && m <= 0xD7)) {
            p += 2;
            continue;
        }
        if (m == 0xDA) {
            blake3_hasher h;
            blake3_hasher_init(&h);
            blake3_hasher_update(&h, b.data() + p, n - p);
            std::uint8_t digest[BLAKE3_OUT_LEN];
            blake3_hasher_finalize(&h, digest, sizeof digest);
            static constexpr char kHex[] = "0123456789abcdef";
            std::string out = "jpeg:";
            for (std::uint8_t v : digest) {
                out += kHex[v >> 4];
                out += kHex[v & 15];
            }
            return out;
        }
        const std::size_t len = (std::size_t{b[p + 2]} << 8) | b[p + 3];
        if (len < 2) return std::nullopt;
        // The length counts its own two bytes: FF E1 00 10 advances p by 18.
        p += 2 + len;
        // Keeps n - p from wrapping.
        if (p > n) return std::nullopt;
    }
    return std::nullopt;
}

}  // namespace quillo_core::pixel_sig
