// The photo decoder's helpers that EXIF reading and sparse RAW reading call:
// extension rules, the embedded-JPEG search and the Photoshop EXIF resource.
// They are reached through one table of function pointers so that this code
// does not depend on how the decoder is built; the decoder installs its
// functions once at start-up with set_decoder_link(). Until then every entry
// is empty and the callers behave as if nothing were found (no extension, no
// embedded JPEG, no Photoshop EXIF), which makes them read whole files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quillo_core::image_source {

// A half-open byte range [first, second) holding one complete JPEG stream.
using JpegRange = std::pair<std::size_t, std::size_t>;

struct DecoderLink {
    // Lower-cased extension of the path, empty when there is none.
    std::string (*ext_of)(const std::filesystem::path& path) = nullptr;
    // Whether an extension produced by ext_of is a camera RAW / Photoshop one.
    bool (*is_raw_ext)(std::string_view ext) = nullptr;
    bool (*is_psd_ext)(std::string_view ext) = nullptr;
    // Every complete baseline/extended/progressive JPEG stream in the bytes.
    std::vector<JpegRange> (*embedded_jpeg_ranges)(std::span<const std::uint8_t> bytes) = nullptr;
    // The preview analysis decodes among the ranges, if any.
    std::optional<JpegRange> (*analysis_range_among)(std::span<const std::uint8_t> bytes,
                                                     std::span<const JpegRange> ranges) = nullptr;
    // End offset (just past EOI) of the JPEG stream that starts at `start`.
    std::optional<std::size_t> (*jpeg_segment_end)(std::span<const std::uint8_t> bytes,
                                                   std::size_t start) = nullptr;
    // (width, height) from the frame header of the JPEG that starts at `start`.
    std::optional<std::pair<std::uint32_t, std::uint32_t>> (*jpeg_frame_dims)(
        std::span<const std::uint8_t> bytes, std::size_t start) = nullptr;
    // The EXIF block stored among a Photoshop file's image resources.
    std::optional<std::vector<std::uint8_t>> (*psd_exif_bytes)(std::span<const std::uint8_t> bytes) =
        nullptr;
};

// Installs the decoder's helpers; safe to call from any thread.
void set_decoder_link(const DecoderLink& link);
// A copy of the installed helpers.
DecoderLink decoder_link();

// Convenience wrappers over the link; an empty entry answers "nothing".
std::string link_ext_of(const std::filesystem::path& path);
bool link_is_raw_ext(std::string_view ext);
bool link_is_psd_ext(std::string_view ext);
std::vector<JpegRange> link_embedded_jpeg_ranges(std::span<const std::uint8_t> bytes);
std::optional<JpegRange> link_analysis_range_among(std::span<const std::uint8_t> bytes,
                                                   std::span<const JpegRange> ranges);
std::optional<std::size_t> link_jpeg_segment_end(std::span<const std::uint8_t> bytes, std::size_t start);
std::optional<std::pair<std::uint32_t, std::uint32_t>> link_jpeg_frame_dims(
    std::span<const std::uint8_t> bytes, std::size_t start);
// The largest embedded JPEG range, the first one on a tie.
std::optional<JpegRange> link_largest_jpeg_range(std::span<const std::uint8_t> bytes);
std::optional<std::vector<std::uint8_t>> link_psd_exif_bytes(std::span<const std::uint8_t> bytes);

}  // namespace quillo_core::image_source
