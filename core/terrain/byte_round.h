// The nearest byte to a float, halves away from zero: what
// min(float_cast::round_u32(v), 255) gives (NaN and values below a half
// give 0, values from 254.5 on give 255), without a call to the C library
// for every pixel of a raster.
#pragma once

#include <cstdint>

namespace quillo_core::terrain {

inline std::uint8_t round_byte(float v) {
    if (!(v > 0.0f)) return 0;
    if (v >= 255.0f) return 255;
    const auto whole = static_cast<std::uint32_t>(v);
    // v − whole is exact for a float below 256.
    return static_cast<std::uint8_t>(whole + (v - static_cast<float>(whole) >= 0.5f ? 1u : 0u));
}

}  // namespace quillo_core::terrain
