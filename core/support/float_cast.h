// Float to integer conversions that never invoke undefined behaviour: NaN
// and negatives give 0, values past the range saturate. Pixel arithmetic on
// boxes that come from models or the database goes through these.
#pragma once

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>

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

// A finite 32-bit value as the double read back from its shortest decimal
// text, so that a REAL column's 0.41f is written 0.41 in JSON and not
// 0.4099999964237213 (and stores back as exactly the same float). Values
// that are not finite pass through.
inline double shortest_double(float v) {
    if (!std::isfinite(v)) return static_cast<double>(v);
    char buf[32];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
    if (ec != std::errc{}) return static_cast<double>(v);
    return std::strtod(std::string(buf, end).c_str(), nullptr);
}

}  // namespace quillo_core::float_cast
