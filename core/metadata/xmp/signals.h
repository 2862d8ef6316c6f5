// What the photographer decided about a photo in other applications, read
// back from XMP: star rating, reject flag, colour label and GPS position.
//
// The readers look in the photo's XMP sidecar, in the packet embedded in
// the photo file (the standard JPEG segment, or any packet found in the raw
// bytes of other formats), in the EXIF rating the caller passes, and last
// in the DxO PhotoLab sidecar. None of them fails: an unreadable or
// malformed source simply contributes nothing.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "core/metadata/xmp/container.h"

namespace quillo_core::xmp {

struct RatingLabelReject {
    std::optional<std::string> label;  // xmp:Label as found, trimmed
    std::optional<std::int32_t> rating;  // 0..5; a rating above 5 reads as 5
    bool reject = false;                 // xmp:Rating was negative
    bool operator==(const RatingLabelReject&) const = default;
};

struct CullSignals {
    // "red", "orange", "yellow", "green", "blue", "purple" or "pink".
    std::optional<std::string> colour;
    std::optional<std::int32_t> rating;
    bool reject = false;
    bool operator==(const CullSignals&) const = default;
};

struct RatingLabel {
    std::optional<std::int32_t> rating;  // signed, as written
    std::optional<std::string> label;
};

// xmp:Rating (a signed 32-bit decimal integer) and xmp:Label of a packet.
RatingLabel parse_rating_label(std::string_view packet);

// The rating (negative: rejected, above 5: 5) and label of a packet.
RatingLabelReject rating_label_reject_of_packet(std::string_view packet);

// The signals of an XMP sidecar file; empty when it cannot be read.
RatingLabelReject read_rating_label_reject(const std::filesystem::path& sidecar);
// The signals of the first standard XMP segment of JPEG bytes.
RatingLabelReject read_rating_label_reject_jpeg_bytes(std::span<const std::uint8_t> bytes);
// The signals of file bytes of any format: the JPEG segment, else the first
// embedded packet that carries a rating or a label.
RatingLabelReject read_rating_label_reject_any_bytes(std::span<const std::uint8_t> bytes);

// The colour name of a label ("Red", " green ") or none.
std::optional<std::string> color_label_of(const std::optional<std::string>& label);

// Rating, colour and reject flag of a photo. `photo_bytes` are the photo
// file's bytes; `fallback_rating` is the file's EXIF rating when it has one.
// The sidecar wins over the embedded packet; without an XMP rating the
// fallback, then the DxO PhotoLab sidecar give the rating.
CullSignals read_cull_signals(const std::filesystem::path& photo, std::span<const std::uint8_t> photo_bytes,
                              std::optional<std::int32_t> fallback_rating = std::nullopt);

// One XMP GPS coordinate ("48,51.396N", "2,17,40.2E") in signed degrees.
std::optional<double> parse_xmp_gps_coord(std::string_view text);

// (latitude, longitude) from exif:GPSLatitude / exif:GPSLongitude of an XMP
// sidecar; none unless both are present, finite and within ±90 and ±180.
std::optional<std::pair<double, double>> read_gps(const std::filesystem::path& sidecar);

}  // namespace quillo_core::xmp
