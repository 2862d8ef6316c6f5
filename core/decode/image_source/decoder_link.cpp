/*
 * Holds one program-wide table of function pointers behind a mutex and gives each entry a wrapper
 * that turns an empty pointer into an empty answer. A wrapper copies the table under the lock,
 * picks its pointer from the copy and calls it once the lock is released, so a helper may itself
 * come back through these wrappers without deadlock. Installing another table therefore affects
 * later lookups, while a call that already holds its pointer finishes with the old one.
 */
#include "core/decode/image_source/decoder_link.h"

#include <mutex>

namespace quillo_core::image_source {

namespace {

std::mutex g_mutex;
DecoderLink g_link;

}  // namespace

void set_decoder_link(const DecoderLink& link) {
    std::lock_guard lock(g_mutex);
    g_link = link;
}

DecoderLink decoder_link() {
    std::lock_guard lock(g_mutex);
    return g_link;
}

std::string link_ext_of(const std::filesystem::path& path) {
    auto f = decoder_link().ext_of;
    return f ? f(path) : std::string();
}

bool link_is_raw_ext(std::string_view ext) {
    auto f = decoder_link().is_raw_ext;
    return f && f(ext);
}

bool link_is_psd_ext(std::string_view ext) {
    auto f = decoder_link().is_psd_ext;
    return f && f(ext);
}

std::vector<JpegRange> link_embedded_jpeg_ranges(std::span<const std::uint8_t> bytes) {
    auto f = decoder_link().embedded_jpeg_ranges;
    return f ? f(bytes) : std::vector<JpegRange>{};
}

std::optional<JpegRange> link_analysis_range_among(std::span<const std::uint8_t> bytes,
                                                   std::span<const JpegRange> ranges) {
    auto f = decoder_link().analysis_range_among;
    return f ? f(bytes, ranges) : std::nullopt;
}

std::optional<std::size_t> link_jpeg_segment_end(std::span<const std::uint8_t> bytes, std::size_t start) {
    auto f = decoder_link().jpeg_segment_end;
    return f ? f(bytes, start) : std::nullopt;
}

std::optional<std::pair<std::uint32_t, std::uint32_t>> link_jpeg_frame_dims(
    std::span<const std::uint8_t> bytes, std::size_t start) {
    auto f = decoder_link().jpeg_frame_dims;
    return f ? f(bytes, start) : std::nullopt;
}

std::optional<JpegRange> link_largest_jpeg_range(std::span<const std::uint8_t> bytes) {
    std::optional<JpegRange> best;
    for (const auto& r : link_embedded_jpeg_ranges(bytes)) {
        // The strict comparison keeps the earlier of two equal ranges: [0, 100) followed by [200,
        // 300) leaves [0, 100). Sizes are unsigned, so second must not be below first.
        if (!best || r.second - r.first > best->second - best->first) best = r;
    }
    return best;
}

std::optional<std::vector<std::uint8_t>> link_psd_exif_bytes(std::span<const std::uint8_t> bytes) {
    auto f = decoder_link().psd_exif_bytes;
    return f ? f(bytes) : std::nullopt;
}

}  // namespace quillo_core::image_source
