// JPEG marker walks: the embedded-preview search, stream ends, frame sizes,
// the analysis choice, the APP1 EXIF lookup and the pixel signature; and the
// detector's full-size decode, which must stay within the decode caps.
#include <cstddef>
#include <cstdint>
#include <span>

#include "core/decode/decode_caps.h"
#include "core/decode/image_source.h"
#include "core/decode/pixel_sig.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace is = quillo_core::image_source;
    const std::span<const std::uint8_t> b(data, size);
    const auto ranges = is::embedded_jpeg_ranges(b);
    for (const auto& r : ranges) {
        if (r.start >= r.end || r.end > size) __builtin_trap();
        (void)is::jpeg_frame_dims(b, r.start);
    }
    (void)is::analysis_range_among(b, ranges);
    (void)is::jpeg_segment_end(b, 0);
    (void)is::jpeg_frame_dims(b, 0);
    (void)is::exif_orientation(b);
    (void)quillo_core::pixel_sig::pixel_sig(b);
    if (auto full = is::decode_jpeg_full(b)) {
        if (!quillo_core::decode_caps::within_caps(full->width, full->height)) __builtin_trap();
        if (full->rgba.size() != std::size_t{full->width} * full->height * 4) __builtin_trap();
    }
    return 0;
}
