// Instants as the Photos sources write them: UTC texts without a zone,
// "YYYY-MM-DDTHH:MM:SS", with ".mmm" when the instant has a fraction.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace quillo_core::apple_photos {

// Whole seconds since 1970-01-01 UTC as text; none below 1 second (Photos
// uses 0 and negative values for "no date").
std::optional<std::string> unix_to_iso(std::int64_t secs);

// Seconds with a fraction: the milliseconds rounded half away from zero
// (1,000 moves to the next second), written only when above 0. None when
// not finite or when the whole seconds are below 1.
std::optional<std::string> unix_to_iso_frac(double t);

// A float's whole part as a signed 64-bit number, truncated toward zero and
// saturating at the ends (NaN gives 0).
std::int64_t saturating_seconds(double t);

}  // namespace quillo_core::apple_photos
