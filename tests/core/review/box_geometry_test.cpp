#include "core/review/box_geometry.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace {

using quillo_core::review::BoxGeometry;
using quillo_core::review::clamp_into_picture;
using quillo_core::review::zones_overlap;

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

// The edges of the overlap test that the analysis' drop rules table
// (tests/app/analysis/persist_test.cpp) leaves open: containment right at
// 90 % each way, where the strict comparison decides, and a zone without
// area. The sides are sums of powers of two, so the ratios are exact.
TEST(BoxGeometry, ContainmentMustExceedNinetyPercentEachWay) {
    struct Case {
        const char* name;
        BoxGeometry b, z;
        bool match;
    };
    // Box B is 0.625 by 0.5; the zone runs from `left` to the right edge,
    // twice as tall, so their intersection over union stays near 0.3.
    auto zone_from = [](float left) { return BoxGeometry{left, 0.0f, 1.0f - left, 1.0f}; };
    const BoxGeometry b{0.0f, 0.0f, 0.625f, 0.5f};
    const Case cases[] = {
        {"90 % of the box inside the zone", b, zone_from(0.0625f), false},
        {"just over 90 % of the box inside the zone", b, zone_from(0.0624f), true},
        {"90 % of the zone inside the box", zone_from(0.0625f), b, false},
        {"just over 90 % of the zone inside the box", zone_from(0.0624f), b, true},
        {"a zone without area inside the box", {0.1f, 0.1f, 0.5f, 0.5f}, {0.3f, 0.3f, 0.0f, 0.2f}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(zones_overlap(c.b, c.z), c.match);
    }
}

}  // namespace
