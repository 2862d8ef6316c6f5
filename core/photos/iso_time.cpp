/*
 * Turns Unix seconds into UTC text with integer calendar arithmetic, so no time zone setting plays
 * a part. unix_to_iso_frac splits off the milliseconds, then passes the whole seconds through
 * saturating_seconds to unix_to_iso.
 */
#include "core/photos/iso_time.h"

#include <cmath>
#include <limits>

#include <fmt/format.h>

namespace quillo_core::apple_photos {

namespace {

struct Civil {
    std::int64_t year;
    unsigned month;
    unsigned day;
};

// Days since 1970-01-01 to a proleptic Gregorian date, counted in 400-year
// eras from 0000-03-01 so that the leap day falls at the end of a year.
Civil civil_from_days(std::int64_t z) {
    z += 719468;
    // Division truncates toward zero, so negative days are shifted first: day -1 falls in era -1,
    // not 0.
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const std::int64_t doe = z - era * 146097;
    const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // Months count from March as 0. Day 0 of 1970 gives era 4, year 369 and day 306, hence month
    // 10 and day 1: January 1.
    const std::int64_t mp = (5 * doy + 2) / 153;
    const auto day = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
    const auto month = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
    std::int64_t year = yoe + era * 400;
    // January and February close a year that began in March, so 1969 becomes 1970 in that example.
    if (month <= 2) ++year;
    return {year, month, day};
}

}  // namespace

std::optional<std::string> unix_to_iso(std::int64_t secs) {
    if (secs < 1) return std::nullopt;
    const std::int64_t days = secs / 86400;
    const std::int64_t rest = secs % 86400;
    const Civil c = civil_from_days(days);
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", c.year, c.month, c.day, rest / 3600,
                       (rest % 3600) / 60, rest % 60);
}

std::int64_t saturating_seconds(double t) {
    if (std::isnan(t)) return 0;
    constexpr double kTop = 9223372036854775808.0;  // 2^63
    // 2^63 is exact as a double while the largest int64 is not, and casting a value out of range
    // is undefined.
    if (t >= kTop) return std::numeric_limits<std::int64_t>::max();
    if (t < -kTop) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(t);
}

std::optional<std::string> unix_to_iso_frac(double t) {
    if (!std::isfinite(t)) return std::nullopt;
    const double whole = std::floor(t);
    std::int64_t s = saturating_seconds(whole);
    double ms = std::round((t - whole) * 1000.0);
    // 1.9996 rounds to 1000 ms and becomes second 2 without a fraction.
    if (ms > 999.0) {
        if (s < std::numeric_limits<std::int64_t>::max()) ++s;
        ms = 0.0;
    }
    auto base = unix_to_iso(s);
    if (!base) return std::nullopt;
    if (ms <= 0.0) return base;
    return fmt::format("{}.{:03}", *base, static_cast<int>(ms));
}

}  // namespace quillo_core::apple_photos
