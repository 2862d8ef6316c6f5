#include "core/review/box_geometry.h"

#include <algorithm>
#include <cmath>

namespace quillo_core::review {

std::optional<BoxGeometry> clamp_into_picture(const BoxGeometry& drawn) {
    if (!std::isfinite(drawn.x) || !std::isfinite(drawn.y) || !std::isfinite(drawn.w) || !std::isfinite(drawn.h))
        return std::nullopt;
    BoxGeometry g;
    g.x = std::clamp(drawn.x, 0.0f, 1.0f);
    g.y = std::clamp(drawn.y, 0.0f, 1.0f);
    // Computed in single precision, as stored: a left edge of 0.995 leaves
    // less than the thinnest side.
    const float room_w = 1.0f - g.x, room_h = 1.0f - g.y;
    if (room_w < kMinBoxSide || room_h < kMinBoxSide) return std::nullopt;
    g.w = std::min(std::max(drawn.w, kMinBoxSide), room_w);
    g.h = std::min(std::max(drawn.h, kMinBoxSide), room_h);
    return g;
}

}  // namespace quillo_core::review
