// Float to integer conversions that never invoke undefined behaviour: NaN
// and negatives give 0, values past the range saturate. Pixel arithmetic on
// boxes that come from models or the database goes through these.
#pragma once

#include <cmath>
#include <cstdint>

namespace quillo_core::float_cast {

inline std::uint32_t to_u32(double v) {
    if (!(v > 0.0)) return 0;
    if (v >= 4294967295.0) return UINT32_MAX;
    return static_cast<std::uint32_t>(v);
}

inline std::int64_t to_i64(double v) {
    if (std::isnan(v)) return 0;
    if (v <= -9223372036854775808.0) return INT64_MIN;
    if (v >= 9223372036854775807.0) return INT64_MAX;
    return static_cast<std::int64_t>(v);
}

// Nearest integer, halves away from zero (std::round), then saturated.
inline std::uint32_t round_u32(double v) { return to_u32(std::round(v)); }

}  // namespace quillo_core::float_cast
