// Bounds-checked big- and little-endian reads over a byte span, shared by
// the container walkers of photo decoding. Every read states the offset it
// needs; callers check `has(off, n)` first or use the optional forms.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace quillo_core::image_source::bytes {

using Span = std::span<const std::uint8_t>;

// True when [off, off + n) lies inside a buffer of `size` bytes, without
// overflowing.
inline bool fits(std::size_t size, std::uint64_t off, std::uint64_t n) {
    return off <= size && n <= size - off;
}

inline std::uint16_t be16(Span b, std::size_t off) {
    return static_cast<std::uint16_t>((b[off] << 8) | b[off + 1]);
}
inline std::uint32_t be32(Span b, std::size_t off) {
    return (std::uint32_t{b[off]} << 24) | (std::uint32_t{b[off + 1]} << 16) |
           (std::uint32_t{b[off + 2]} << 8) | std::uint32_t{b[off + 3]};
}
inline std::uint64_t be64(Span b, std::size_t off) {
    return (std::uint64_t{be32(b, off)} << 32) | be32(b, off + 4);
}
inline std::uint16_t le16(Span b, std::size_t off) {
    return static_cast<std::uint16_t>(b[off] | (b[off + 1] << 8));
}
inline std::uint32_t le32(Span b, std::size_t off) {
    return std::uint32_t{b[off]} | (std::uint32_t{b[off + 1]} << 8) |
           (std::uint32_t{b[off + 2]} << 16) | (std::uint32_t{b[off + 3]} << 24);
}

// A TIFF-style reader whose byte order is chosen at run time.
struct Endian {
    bool little = false;
    std::uint16_t u16(Span b, std::size_t off) const { return little ? le16(b, off) : be16(b, off); }
    std::uint32_t u32(Span b, std::size_t off) const { return little ? le32(b, off) : be32(b, off); }
};

}  // namespace quillo_core::image_source::bytes
