/*
 * Fits hand-drawn boxes into the picture and tests whether two boxes largely cover each other;
 * zones_overlap only turns sides into corners for corners_overlap.
 */
#include "core/review/box_geometry.h"

#include <algorithm>
#include <cmath>

namespace quillo_core::review {

std::optional<BoxGeometry> clamp_into_picture(const BoxGeometry& drawn) {
    // Checked first because std::clamp passes a NaN through and the comparisons below would not
    // stop it.
    if (!std::isfinite(drawn.x) || !std::isfinite(drawn.y) || !std::isfinite(drawn.w) || !std::isfinite(drawn.h))
        return std::nullopt;
    BoxGeometry g;
    g.x = std::clamp(drawn.x, 0.0f, 1.0f);
    g.y = std::clamp(drawn.y, 0.0f, 1.0f);
    // Computed in single precision, as stored: a left edge of 0.995 leaves
    // less than the thinnest side.
    const float room_w = 1.0f - g.x, room_h = 1.0f - g.y;
    if (room_w < kMinBoxSide || room_h < kMinBoxSide) return std::nullopt;
    // A box that starts left of the picture is moved, not cut: x = -0.1, w = 0.3 becomes x = 0, w
    // = 0.3. A negative width is raised to kMinBoxSide, and the room test above keeps min from
    // going below that.
    g.w = std::min(std::max(drawn.w, kMinBoxSide), room_w);
    g.h = std::min(std::max(drawn.h, kMinBoxSide), room_h);
    return g;
}

bool corners_overlap(float bx1, float by1, float bx2, float by2, float zx1, float zy1, float zx2, float zy2) {
    const float area_b = (bx2 - bx1) * (by2 - by1), area_z = (zx2 - zx1) * (zy2 - zy1);
    // fmin and fmax give the other operand when one is NaN.
    const float iw = std::fmax(0.0f, std::fmin(bx2, zx2) - std::fmax(bx1, zx1));
    const float ih = std::fmax(0.0f, std::fmin(by2, zy2) - std::fmax(by1, zy1));
    const float inter = iw * ih;
    const float uni = area_b + area_z - inter;
    if (uni > 0.0f && inter / uni > 0.5f) return true;
    // Catches a small box inside a large zone: 0.1 by 0.1 within 1 by 1 has a ratio of only 0.01
    // above, but lies wholly inside.
    if (area_b > 0.0f && inter / area_b > 0.9f) return true;
    if (area_z > 0.0f && inter / area_z > 0.9f) return true;
    return false;
}

bool zones_overlap(const BoxGeometry& b, const BoxGeometry& z) {
    return corners_overlap(b.x, b.y, b.x + b.w, b.y + b.h, z.x, z.y, z.x + z.w, z.y + z.h);
}

}  // namespace quillo_core::review
