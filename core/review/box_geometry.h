// A box's geometry as stored and as the review view sends it: fractions of
// the picture's width (x, w) and height (y, h), (x, y) the top-left corner.
#pragma once

#include <optional>

namespace quillo_core::review {

struct BoxGeometry {
    float x = 0, y = 0, w = 0, h = 0;
    bool operator==(const BoxGeometry&) const = default;
};

// The thinnest box a hand edit may leave, as a fraction of the picture.
inline constexpr float kMinBoxSide = 0.005f;

// A box drawn or redrawn by hand, moved into the picture: the corner kept
// inside it, each side at least `kMinBoxSide` and ending at the right or
// bottom edge at the latest. None when no such box exists (a value that is
// not a number, or a corner too close to the right or bottom edge).
std::optional<BoxGeometry> clamp_into_picture(const BoxGeometry& drawn);

}  // namespace quillo_core::review
