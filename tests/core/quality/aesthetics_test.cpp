/*
 * Checks score_detection against ratings worked out by hand from small synthetic RGBA frames. The
 * rating is a weighted sum of box terms (size, composition, confidence) and a share taken from the
 * pixels. The first two tests pass no readable pixels, which isolates the box terms; the later
 * ones add flat and patterned frames to test exposure, focus and the area that is measured.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "core/quality/aesthetics.h"

namespace {

using quillo_core::aesthetics::score_detection;

// Every fourth byte is alpha and stays opaque; equal red, green and blue mean the frame has no
// colour.
std::vector<std::uint8_t> grey_frame(std::uint32_t w, std::uint32_t h, std::uint8_t v) {
    std::vector<std::uint8_t> px(std::size_t{w} * h * 4, v);
    for (std::size_t i = 3; i < px.size(); i += 4) px[i] = 255;
    return px;
}

// Black and white alternate in both directions, so each pixel differs from its direct neighbours
// by the full 255.
std::vector<std::uint8_t> checker_frame(std::uint32_t w, std::uint32_t h) {
    std::vector<std::uint8_t> px(std::size_t{w} * h * 4, 255);
    for (std::uint32_t y = 0; y < h; ++y)
        for (std::uint32_t x = 0; x < w; ++x) {
            const std::uint8_t v = ((x + y) % 2) ? 255 : 0;
            std::uint8_t* p = &px[(std::size_t{y} * w + x) * 4];
            p[0] = p[1] = p[2] = v;
        }
    return px;
}

// Without readable pixels the rating is 0.3 + 0.22 X + 0.13 Z + 0.05 C.
TEST(Aesthetics, BoxTermsWithoutPixels) {
    struct Case {
        const char* name;
        float x, y, w, h, conf;
        float size, comp;
    };
    // The size column follows the box area: 0.2 x 0.3 = 0.06 gives 0.5 and 0.2 x 0.2 = 0.04 gives
    // a third, both area / 0.12. A quarter of the frame gets the full term. Composition is 1 for a
    // box centred on the frame or on a thirds point.
    const Case cases[] = {
        {"quarter of the frame, centred", 0.25f, 0.25f, 0.5f, 0.5f, 1.0f, 1.0f, 1.0f},
        {"whole frame halves the size term", 0.0f, 0.0f, 1.0f, 1.0f, 1.0f, 0.5f, 1.0f},
        {"six percent gets half the size term", 0.4f, 0.35f, 0.2f, 0.3f, 0.0f, 0.5f, 1.0f},
        {"on a thirds point", 1.0f / 3 - 0.1f, 1.0f / 3 - 0.1f, 0.2f, 0.2f, 0.5f, 0.3333333f, 1.0f},
        {"empty box in the corner", 0.0f, 0.0f, 0.0f, 0.0f, 0.5f, 0.0f, 0.0f},
        {"confidence above 1 counts as 1", 0.0f, 0.0f, 0.0f, 0.0f, 7.0f, 0.0f, 0.0f},
        {"NaN confidence counts as 0", 0.0f, 0.0f, 0.0f, 0.0f, NAN, 0.0f, 0.0f},
    };
    for (const auto& c : cases) {
        const auto r = score_detection({}, 0, 0, c.x, c.y, c.w, c.h, c.conf);
        // Both comparisons are false for NaN, so it ends at 0; 7 becomes 1.
        const float conf = c.conf > 1 ? 1.0f : (c.conf > 0 ? c.conf : 0.0f);
        EXPECT_EQ(r.focus_label, "unknown") << c.name;
        EXPECT_EQ(r.focus_score, 0.0f) << c.name;
        EXPECT_NEAR(r.score, 0.3f + 0.22f * c.size + 0.13f * c.comp + 0.05f * conf, 2e-6f) << c.name;
    }
    // A box clamped to the whole frame [0,1]: centre (0.5, 0.5), Z = 1.
    const auto clamped = score_detection({}, 0, 0, -0.5f, -0.5f, 2.0f, 2.0f, 1.0f);
    EXPECT_NEAR(clamped.score, 0.3f + 0.22f * 0.5f + 0.13f + 0.05f, 2e-6f);
}

TEST(Aesthetics, ShortBufferIsUnknown) {
    auto px = grey_frame(10, 10, 128);
    // 399 bytes instead of 400 make the whole buffer unreadable, so the fixed 0.3 applies: 0.3 +
    // 0.22 + 0.13 + 0.05 = 0.70.
    px.pop_back();
    const auto r = score_detection(px, 10, 10, 0.25f, 0.25f, 0.5f, 0.5f, 1.0f);
    EXPECT_EQ(r.focus_label, "unknown");
    EXPECT_NEAR(r.score, 0.70f, 1e-6f);
}

TEST(Aesthetics, UniformMidGreyCrop) {
    const auto px = grey_frame(100, 100, 115);
    const auto r = score_detection(px, 100, 100, 0.25f, 0.25f, 0.5f, 0.5f, 1.0f);
    EXPECT_EQ(r.focus_label, "blurry");
    EXPECT_EQ(r.focus_score, 0.0f);
    // Exposure 1 - |115/255 - 0.45| / 0.45, no contrast, no colour.
    const float exposure = 1.0f - (115.0f / 255.0f - 0.45f) / 0.45f;
    // About 0.55, less than the 0.70 of an unreadable frame: once pixels are measured, the fixed
    // 0.3 gives way to what they earn, here exposure alone.
    EXPECT_NEAR(r.score, 0.22f + 0.13f + 0.15f * exposure + 0.05f, 1e-5f);
}

TEST(Aesthetics, SharpPatternAndTinyBox) {
    const auto px = checker_frame(64, 48);
    const auto sharp = score_detection(px, 64, 48, 0.25f, 0.25f, 0.5f, 0.5f, 0.9f);
    EXPECT_EQ(sharp.focus_label, "sharp");
    // A four-neighbour Laplacian gives +1020 or -1020 (4 x 255) on this pattern, with mean 0, so
    // its variance is 1020 squared.
    EXPECT_NEAR(sharp.focus_score, 1020.0f * 1020.0f, 1.0f);
    // Same box and confidence, so only the pixel terms can make the difference.
    const auto flat = score_detection(grey_frame(64, 48, 0), 64, 48, 0.25f, 0.25f, 0.5f, 0.5f, 0.9f);
    EXPECT_GT(sharp.score, flat.score);

    // A box three pixels wide is measured on the whole photo: on a frame
    // whose left part is flat and right part patterned, the tiny box in the
    // flat part still sees the pattern.
    auto half = grey_frame(64, 48, 128);
    const auto pattern = checker_frame(64, 48);
    // Only the colour bytes of columns 32 to 63 are replaced; alpha is 255 in both frames.
    for (std::uint32_t y = 0; y < 48; ++y)
        for (std::uint32_t x = 32; x < 64; ++x)
            for (int c = 0; c < 3; ++c) half[(y * 64 + x) * 4 + c] = pattern[(y * 64 + x) * 4 + c];
    const auto tiny = score_detection(half, 64, 48, 6.0f / 64, 0.1f, 3.0f / 64, 0.5f, 0.9f);
    const auto whole = score_detection(half, 64, 48, 0.0f, 0.0f, 1.0f, 1.0f, 0.9f);
    EXPECT_EQ(tiny.focus_score, whole.focus_score);
    EXPECT_EQ(tiny.focus_label, "sharp");
    // One pixel wider, the box is measured itself: columns 6 to 9 lie in the flat half, hence
    // blurry.
    const auto wide = score_detection(half, 64, 48, 6.0f / 64, 0.1f, 4.0f / 64, 0.5f, 0.9f);
    EXPECT_EQ(wide.focus_label, "blurry");
}

}  // namespace
