// The most one decoded picture may take, whatever road decodes it. A file
// declares its own size in a few header bytes, so a tiny file can ask for
// gigabytes: every decoder checks the declared size here before it
// allocates anything for the pixels.
#pragma once

#include <cstdint>
#include <string>

namespace quillo_core::decode_caps {

// Bytes of decoded pixels, at any stage of any decoder.
inline constexpr std::uint64_t kMaxDecodedBytes = 536'870'912;  // 512 MiB
// Pixels of one picture: the byte cap at 4 bytes (RGBA) a pixel.
inline constexpr std::uint64_t kMaxDecodedPixels = kMaxDecodedBytes / 4;

// True when a width x height picture of `bytes_per_pixel` bytes a pixel
// stays within both caps (and neither side is zero).
constexpr bool within_caps(std::uint64_t width, std::uint64_t height, std::uint64_t bytes_per_pixel = 4) {
    if (width == 0 || height == 0 || bytes_per_pixel == 0) return false;
    if (width > kMaxDecodedPixels || height > kMaxDecodedPixels) return false;
    const std::uint64_t pixels = width * height;  // both below 2^27: no overflow
    return pixels <= kMaxDecodedPixels && pixels <= kMaxDecodedBytes / bytes_per_pixel;
}

// The error text of a picture refused by the caps.
inline std::string too_large(std::uint64_t width, std::uint64_t height) {
    return "image of " + std::to_string(width) + " x " + std::to_string(height) +
           " pixels is larger than the decoder accepts";
}

}  // namespace quillo_core::decode_caps
