/*
 * Registers the decoding functions in a DecoderLink table and gives the detector a fallback
 * decoder for images its JPEG path cannot read. Functions whose types already fit the table go in
 * directly, while the small link_ wrappers convert between path, range and pair types.
 */
#include "core/inference/decoder_install.h"

#include "core/decode/image_source.h"
#include "core/decode/image_source/decoder_link.h"
#include "core/inference/detector.h"
#include "core/decode/psd.h"

namespace quillo_core::image_source {

namespace {

std::string link_ext(const std::filesystem::path& p) { return ext_of(p.string()); }

// Turns each range into a JpegRange pair of start and end, keeping the order found.
std::vector<JpegRange> link_ranges(std::span<const std::uint8_t> bytes) {
    std::vector<JpegRange> out;
    for (const auto& r : embedded_jpeg_ranges(bytes)) out.emplace_back(r.start, r.end);
    return out;
}

// Rebuilds ByteRange values from the pairs, lets analysis_range_among choose, and converts the
// choice back; no choice stays nullopt.
std::optional<JpegRange> link_analysis(std::span<const std::uint8_t> bytes, std::span<const JpegRange> ranges) {
    std::vector<ByteRange> rs;
    rs.reserve(ranges.size());
    for (const auto& [a, b] : ranges) rs.push_back({a, b});
    auto r = analysis_range_among(bytes, rs);
    if (!r) return std::nullopt;
    return JpegRange{r->start, r->end};
}

std::optional<std::vector<std::uint8_t>> link_psd_exif(std::span<const std::uint8_t> bytes) {
    return psd::exif_bytes(bytes);
}

}  // namespace

void install_decoder() {
    // The table is filled locally and handed over in one call, so set_decoder_link receives it
    // with these entries set.
    DecoderLink link;
    link.ext_of = &link_ext;
    link.is_raw_ext = &is_raw_ext;
    link.is_psd_ext = &is_psd_ext;
    link.embedded_jpeg_ranges = &link_ranges;
    link.analysis_range_among = &link_analysis;
    link.jpeg_segment_end = &jpeg_segment_end;
    link.jpeg_frame_dims = &jpeg_frame_dims;
    link.psd_exif_bytes = &link_psd_exif;
    set_decoder_link(link);

    inference::set_fallback_image_decoder(
        [](std::span<const std::uint8_t> bytes) -> Result<inference::RgbaImage> {
            auto frame = decode_image_bytes(bytes, "");
            // Carries the decoder's message text over into the Result type that the detector
            // expects.
            if (!frame) return fail("{}", frame.error().message());
            return inference::RgbaImage{std::move(frame->rgba), frame->width, frame->height};
        });
}

}  // namespace quillo_core::image_source
