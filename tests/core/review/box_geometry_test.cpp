#include "core/review/box_geometry.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace {

using quillo_core::review::BoxGeometry;
using quillo_core::review::clamp_into_picture;

TEST(BoxGeometry, HandDrawnBoxesAreMovedIntoThePicture) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        BoxGeometry drawn;
        std::optional<BoxGeometry> stored;
    };
    const Case cases[] = {
        {{0.1f, 0.2f, 0.3f, 0.4f}, BoxGeometry{0.1f, 0.2f, 0.3f, 0.4f}},
        {{-0.2f, 0.1f, 0.5f, 0.5f}, BoxGeometry{0.0f, 0.1f, 0.5f, 0.5f}},
        // Ends at the right edge, in single precision.
        {{0.3f, 0.1f, 0.9f, 0.2f}, BoxGeometry{0.3f, 0.1f, 1.0f - 0.3f, 0.2f}},
        {{0.2f, 0.2f, 0.0f, -1.0f}, BoxGeometry{0.2f, 0.2f, 0.005f, 0.005f}},
        {{0.2f, 1.2f, 0.1f, 0.1f}, std::nullopt},  // the top edge lands on the bottom
        {{0.995f, 0.2f, 0.1f, 0.1f}, std::nullopt},  // 1 - 0.995 is below the thinnest side
        {{0.994f, 0.2f, 0.1f, 0.1f}, BoxGeometry{0.994f, 0.2f, 1.0f - 0.994f, 0.1f}},
        {{nan, 0.2f, 0.1f, 0.1f}, std::nullopt},
        {{0.1f, 0.2f, std::numeric_limits<float>::infinity(), 0.1f}, std::nullopt},
    };
    for (const auto& c : cases) {
        const auto got = clamp_into_picture(c.drawn);
        EXPECT_EQ(got, c.stored) << c.drawn.x << "," << c.drawn.y << "," << c.drawn.w << "," << c.drawn.h;
        if (got) {
            EXPECT_LE(got->x + got->w, 1.0f);
            EXPECT_LE(got->y + got->h, 1.0f);
        }
    }
}

}  // namespace
