/*
 * Turns fractional corners into a half-open pixel rectangle, then copies that rectangle out of an
 * RGBA frame as packed RGB. The copy checks the buffer's length and that the box is not empty, so
 * the box must come from the same width and height.
 */
#include "core/decode/crop_box.h"

#include <algorithm>
#include <cmath>

namespace quillo_core::crop_box {
namespace {

// round(v) as an unsigned pixel index: NaN and negatives give 0, values past
// the range saturate.
std::uint32_t round_px(float v) {
    const float r = std::round(v);
    // Negated so that NaN, which fails every comparison, also gives 0.
    if (!(r > 0.0f)) return 0;
    // As a float this literal is 2^32, so anything below it fits the cast.
    if (r >= 4294967295.0f) return UINT32_MAX;
    return static_cast<std::uint32_t>(r);
}

}  // namespace

PixelBox pixel_box(std::uint32_t width, std::uint32_t height, float x1, float y1, float x2, float y2) {
    const float fw = static_cast<float>(width), fh = static_cast<float>(height);
    PixelBox b;
    b.x0 = std::min(width, round_px(x1 * fw));
    b.y0 = std::min(height, round_px(y1 * fh));
    const std::uint32_t xr = std::min(width, round_px(x2 * fw));
    const std::uint32_t yr = std::min(height, round_px(y2 * fh));
    // With width 100, x1 = x2 = 0.5 gives 50..51, while x1 = 1 gives 100..100, the empty box
    // crop_rgb refuses.
    b.xe = std::min(width, std::max(b.x0 + 1, xr));
    b.ye = std::min(height, std::max(b.y0 + 1, yr));
    return b;
}

Result<std::vector<std::uint8_t>> crop_rgb(std::span<const std::uint8_t> rgba, std::uint32_t width,
                                           std::uint32_t height, const PixelBox& box) {
    if (rgba.size() < static_cast<std::size_t>(width) * height * 4)
        return fail("frame of {} bytes is short of {}x{} RGBA", rgba.size(), width, height);
    if (box.xe <= box.x0 || box.ye <= box.y0)
        return fail("empty crop: box starts at the frame's edge ({},{} in {}x{})", box.x0, box.y0, width, height);
    std::vector<std::uint8_t> out(static_cast<std::size_t>(box.width()) * box.height() * 3);
    std::size_t o = 0;
    for (std::uint32_t y = box.y0; y < box.ye; ++y) {
        // Widened before multiplying so the offset can't wrap at 32 bits.
        const std::uint8_t* row = rgba.data() + (static_cast<std::size_t>(y) * width + box.x0) * 4;
        for (std::uint32_t x = 0; x < box.width(); ++x) {
            out[o++] = row[x * 4 + 0];
            out[o++] = row[x * 4 + 1];
            out[o++] = row[x * 4 + 2];
        }
    }
    return out;
}

}  // namespace quillo_core::crop_box
