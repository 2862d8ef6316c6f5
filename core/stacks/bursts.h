// Burst stacks from photo facts: the native stacks a photographer made in a
// catalog, and time stacks (runs of frames of one camera body taken close
// together with the same number of animals in frame). Pure computation: no
// database, file or clock.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quillo_core::bursts {

// The facts of one photo.
struct BurstPhoto {
    std::optional<std::int64_t> capture_ms;  // wall-clock text read as UTC
    std::string lr_id;
    std::string catalog;                     // empty when the photo has none
    std::string camera;                      // from camera_key
    std::string file_name;                   // last component of the path
    std::optional<std::string> serial;       // from serial_key, never empty
    std::optional<std::string> native_key;   // the catalog stack holding it
    std::int64_t native_position = 0;
    std::uint32_t animal_count = 0;
    float sharpness = 0.0f;
    bool subsec = false;
    bool excluded = false;
    bool cover = false;
};

// One burst stack.
struct Stack {
    std::string key;                      // "n:<native>" or "t:<first lr_id>:<count>"
    std::vector<std::string> members;     // at least 2, in member order
    std::string cover;
    std::vector<std::optional<std::int64_t>> times_ms;
    std::vector<bool> times_subsec;
    std::int64_t span_ms = 0;
    bool native = false;
};

inline constexpr std::int64_t kMinGapMs = 50;
inline constexpr std::int64_t kMaxGapMs = 5000;

// The trimmed model when not empty, else the trimmed make, else "".
std::string camera_key(std::optional<std::string_view> make, std::optional<std::string_view> model);
// The trimmed serial; none when absent or blank.
std::optional<std::string> serial_key(std::optional<std::string_view> serial);
// The trimmed text is longer than 20 bytes with "." at 19 and a digit at 20.
bool has_subsec(std::string_view text);
// "YYYY-MM-DD[T ]hh:mm:ss[.fff…]" (anything after ignored) as milliseconds
// since 1970 with no time zone applied; none for any other form.
std::optional<std::int64_t> parse_capture_ms(std::string_view text);
// Days since 1970-01-01 in the proleptic Gregorian calendar.
std::int64_t days_from_civil(std::int64_t year, std::int64_t month, std::int64_t day);
// A stack of the given photos (not empty), in their order.
Stack make_stack(std::span<const BurstPhoto* const> members, std::string key, bool native);
// Every stack of the photos: native stacks first, then time stacks for the
// gap (clamped to 50..5000 ms).
std::vector<Stack> group(std::span<const BurstPhoto> photos, std::int64_t gap_ms);

}  // namespace quillo_core::bursts
