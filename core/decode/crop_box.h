// The pixel rectangle of a detector box (corner fractions of the frame) and
// its packed RGB copy, as the recognition models take their crops: exactly
// the box, no margin, at least one pixel wide and high.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "core/support/error.h"

namespace quillo_core::crop_box {

struct PixelBox {
    std::uint32_t x0 = 0, y0 = 0, xe = 0, ye = 0;  // x0 <= x < xe, y0 <= y < ye
    std::uint32_t width() const { return xe - x0; }
    std::uint32_t height() const { return ye - y0; }
};

// Corners rounded to the nearest pixel (halves away from zero, negatives to
// 0), clamped to the frame, the far edge at least one past the near one.
PixelBox pixel_box(std::uint32_t width, std::uint32_t height, float x1, float y1, float x2, float y2);

// The box's pixels without alpha. Refuses a frame buffer shorter than
// width x height x 4, and a box that is empty after clamping (one that
// starts at the frame's right or bottom edge).
Result<std::vector<std::uint8_t>> crop_rgb(std::span<const std::uint8_t> rgba, std::uint32_t width,
                                           std::uint32_t height, const PixelBox& box);

}  // namespace quillo_core::crop_box
