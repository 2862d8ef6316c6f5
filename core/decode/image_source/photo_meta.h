// The EXIF facts a photographer cares about, read from a photo's bytes into
// one record, and the canonical text forms in which exposure, aperture,
// focal length and capture time are stored and shown whatever the source.
//
// Nothing here fails outward: unreadable EXIF gives the empty record, an
// unusable tag an absent field, and a text the canonical functions cannot
// understand comes back trimmed but otherwise unchanged.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace Exiv2 {
class ExifData;
}

namespace quillo_core::image_source {

struct PhotoMeta {
    std::optional<std::string> captured_at;  // "2023-05-17T14:03:22.45"
    std::optional<std::string> camera_make;
    std::optional<std::string> camera_model;
    std::optional<std::string> camera_serial;
    std::optional<std::string> lens;
    std::optional<std::string> iso;
    std::optional<std::string> aperture;       // the EXIF reader's text, before canonical_aperture
    std::optional<std::string> shutter_speed;  // the EXIF reader's text, before canonical_shutter
    std::optional<double> focal_mm;            // rounded to 0.1 mm
    std::optional<float> lat;
    std::optional<float> lon;
    std::optional<std::uint16_t> orientation;
    std::optional<std::uint32_t> rating;  // 0 to 5

    bool operator==(const PhotoMeta&) const = default;
};

// The facts of a photo file's bytes; `path` only chooses where the EXIF
// block is looked for (camera RAW preview, Photoshop resource, whole file).
PhotoMeta metadata_from_bytes(std::span<const std::uint8_t> bytes, const std::filesystem::path& path);

// Prepares the EXIF library for use from many threads (XMP toolkit lock,
// HEIF/CR3 support, warnings muted). Called by the readers below; idempotent.
void ensure_exif_reader_ready();

// The EXIF block of the bytes (TIFF, JPEG, PNG, HEIF/CR3, WebP containers),
// none when the container is unknown, unreadable or carries no EXIF.
std::optional<Exiv2::ExifData> read_exif_block(std::span<const std::uint8_t> bytes);

// A coordinate in degrees from a GPS value tag (three RATIONALs: degrees,
// minutes, seconds) and its reference tag ("S"/"W" negate), e.g. keys
// "Exif.GPSInfo.GPSLatitude" and "Exif.GPSInfo.GPSLatitudeRef".
std::optional<float> gps_coord(const Exiv2::ExifData& exif, std::string_view value_key,
                               std::string_view ref_key);

// "YYYY:MM:DD time" → "YYYY-MM-DDTtime"; none when not of that shape.
std::optional<std::string> normalize_exif_datetime(std::string_view text);
// Appends ".digits" of the sub-second text unless the date-time has a ".".
std::string with_subsec(std::string_view datetime, std::optional<std::string_view> subsec);

std::optional<double> parse_focal_mm(std::string_view text);
std::optional<double> normalize_focal_mm(double mm);
std::string format_focal_mm(double mm);

std::string format_shutter_seconds(double seconds);
std::string format_aperture_fnumber(double fnumber);

std::string canonical_shutter(std::string_view text);
std::string canonical_aperture(std::string_view text);
// "shutter_speed" → canonical_shutter, "aperture" → canonical_aperture,
// any other field → none (the caller keeps its text).
std::optional<std::string> canonical_exposure_text(std::string_view field, std::string_view text);

// A decimal number ("," read as ".") or, when the text holds a "/", a ratio
// "a/b" with b ≠ 0; only finite results count.
std::optional<double> parse_ratio(std::string_view text);

}  // namespace quillo_core::image_source
