#include "core/terrain/ao.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/support/float_cast.h"
#include "core/terrain/byte_round.h"

using quillo_core::terrain::ao::horizon_ao;

namespace {

// The byte of one point whose only raised direction sees slope x.
int byte_for_single_slope(double x) { return static_cast<int>(std::round((1 - x / std::sqrt(1 + x * x) / 8) * 255)); }

TEST(HorizonAo, FlatReliefSeesTheWholeSky) {
    std::vector<float> h(145 * 145, 812.5f), dx(145, 30.0f);
    auto out = horizon_ao(h, 145, 8, dx, 30.0f);
    ASSERT_EQ(out.size(), 129u * 129u);
    EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](std::uint8_t b) { return b == 255; }));
    auto none = horizon_ao(h, 145, 0, dx, 30.0f);
    ASSERT_EQ(none.size(), 21025u);
    EXPECT_TRUE(std::all_of(none.begin(), none.end(), [](std::uint8_t b) { return b == 255; }));
}

TEST(HorizonAo, APitWhoseWallsRiseOneToOneKeeps29PercentOfTheSky) {
    // Heights equal to the distance from the centre rise 1 m per metre
    // along all eight rays (diagonal steps are √2 m long).
    std::vector<float> h(17 * 17);
    for (int r = 0; r < 17; ++r)
        for (int c = 0; c < 17; ++c) h[r * 17 + c] = static_cast<float>(std::hypot(c - 8, r - 8));
    std::vector<float> dx(17, 1.0f);
    auto out = horizon_ao(h, 17, 8, dx, 1.0f);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0], 75);
    // A spacing below a metre, or NaN, counts as one metre.
    std::vector<float> small(17, 0.25f), nan(17, std::nanf(""));
    EXPECT_EQ(horizon_ao(h, 17, 8, small, 1.0f)[0], 75);
    EXPECT_EQ(horizon_ao(h, 17, 8, nan, 1.0f)[0], 75);
}

TEST(HorizonAo, ASpikeShadowsOnlyThePointsThatLookAtItWithinEightSteps) {
    constexpr std::size_t w = 33;
    std::vector<float> h(w * w, 0.0f), dx(w, 1.0f);
    h[16 * w + 16] = 10.0f;
    auto out = horizon_ao(h, w, 8, dx, 1.0f);
    ASSERT_EQ(out.size(), 17u * 17u);
    auto at = [&](std::size_t row, std::size_t col) { return int(out[(row - 8) * 17 + (col - 8)]); };
    EXPECT_EQ(at(16, 16), 255);                              // the spike itself
    EXPECT_EQ(at(16, 15), byte_for_single_slope(10.0));      // looks east at it, one step
    EXPECT_EQ(at(16, 24), byte_for_single_slope(10.0 / 8));  // looks west, eight steps
    EXPECT_EQ(at(24, 24), byte_for_single_slope(10.0 / (8 * std::sqrt(2.0))));
    EXPECT_EQ(at(17, 14), 255);  // off every ray through the spike
    // Nine steps away it is out of sight.
    std::vector<float> far(w * w, 0.0f);
    far[16 * w + 25] = 10.0f;
    EXPECT_EQ(horizon_ao(far, w, 8, dx, 1.0f)[(16 - 8) * 17 + (16 - 8)], 255);
    // NaN heights around are ignored; a NaN centre sees no slope.
    std::vector<float> nan = h;
    nan[16 * w + 17] = std::nanf("");
    auto with_nan = horizon_ao(nan, w, 8, dx, 1.0f);
    EXPECT_EQ(with_nan[(16 - 8) * 17 + (15 - 8)], byte_for_single_slope(10.0));
    EXPECT_EQ(with_nan[(16 - 8) * 17 + (17 - 8)], 255);
}

// The relief's bytes are rounded halves away from zero and saturated, as
// the C library's round gives them, at every half and its neighbours.
TEST(ByteRound, EqualsTheLibrarysRoundingSaturatedToAByte) {
    auto library = [](float v) {
        return static_cast<int>(std::min<std::uint32_t>(quillo_core::float_cast::round_u32(v), 255));
    };
    std::vector<float> values{0.0f, -0.0f, -1.0f, -0.5f, 1e-30f, 255.0f, 255.49f, 256.0f, 1e9f,
                              std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity(),
                              std::nanf("")};
    for (int k = 0; k <= 257; ++k)
        for (float centre : {static_cast<float>(k), static_cast<float>(k) + 0.5f}) {
            float below = centre, above = centre;
            for (int step = 0; step < 4; ++step) {
                below = std::nextafter(below, -1e9f);
                above = std::nextafter(above, 1e9f);
                values.insert(values.end(), {below, centre, above});
            }
        }
    for (float v : values) EXPECT_EQ(int(quillo_core::terrain::round_byte(v)), library(v)) << v;
}

}  // namespace
