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

// Whether zone `z` covers box `b`: their intersection over union above 0.5,
// or more than 90 % of either inside the other. A corner that is not a
// number takes no part in the intersection's edges.
bool zones_overlap(const BoxGeometry& b, const BoxGeometry& z);
// The same test over corners (left, top, right, bottom).
bool corners_overlap(float bx1, float by1, float bx2, float by2, float zx1, float zy1, float zx2, float zy2);

}  // namespace quillo_core::review
