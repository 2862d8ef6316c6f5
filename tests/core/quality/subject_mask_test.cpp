/*
 * Checks the step from a network heat map to a subject mask and a soft matte, first on hand-picked
 * heat values, then through whole models loaded from small ONNX files. Each model test loads its
 * own masker, feeds it packed RGB bytes with the crop's width and height, and compares heat, mask
 * or matte at chosen pixels. Failures come back as error values whose exact French text is
 * compared, so rewording a message breaks these tests.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "core/inference/inference_support.h"
#include "core/quality/subject_mask.h"

namespace {

namespace sm = quillo_core::subject_mask;

TEST(SubjectMask, HeatToMaskAndMatte) {
    struct Case {
        float heat;
        std::uint8_t mask, alpha;
    };
    // The mask needs heat strictly above 0.5. The alphas fit a smoothstep from 0.3 to 0.7: heat
    // 0.4 is a quarter of the way, 3/16 - 2/64 = 0.156, times 255 gives 40. NaN must come out as 0
    // in both.
    const Case cases[] = {
        {0.0f, 0, 0},   {0.3f, 0, 0},     {0.4f, 0, 40},   {0.5f, 0, 128},
        {0.51f, 1, 137}, {0.7f, 1, 255},  {1.0f, 1, 255},
        {std::numeric_limits<float>::quiet_NaN(), 0, 0},
    };
    std::vector<float> heat;
    for (const auto& c : cases) heat.push_back(c.heat);
    const auto mask = sm::mask_from_heat(heat);
    const auto matte = sm::matte_from_heat(heat);
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(mask[i], cases[i].mask) << "heat " << cases[i].heat;
        EXPECT_EQ(matte[i], cases[i].alpha) << "heat " << cases[i].heat;
    }
}

class SubjectMaskModel : public ::testing::Test {
protected:
    // Throws when loading fails, so a test body can use the masker without checking it.
    static sm::SubjectMasker load(const char* name, std::size_t copies = 1) {
        auto m = sm::SubjectMasker::load(quillo_test::tiny_models_dir() / name, false, copies);
        if (!m) throw std::runtime_error(m.error().to_string());
        return std::move(*m);
    }
};

// The tiny network answers relu(R') + relu(G') + relu(B') of the normalised
// planes: black is 0, mid grey 120 only passes the green and blue means.
TEST_F(SubjectMaskModel, HeatFollowsTheNormalisedInput) {
    const auto masker = load("mask_tiny.onnx", 2);
    EXPECT_EQ(masker.session_count(), 2u);
    const std::uint32_t w = 30, h = 10;
    std::vector<std::uint8_t> rgb(std::size_t{w} * h * 3);
    for (std::uint32_t y = 0; y < h; ++y)
        for (std::uint32_t x = 0; x < w; ++x) {
            const std::uint8_t v = x < 10 ? 0 : (x < 20 ? 120 : 255);
            std::fill_n(&rgb[(y * w + x) * 3], 3, v);
        }
    auto heat = masker.heat(rgb, w, h);
    ASSERT_TRUE(heat) << heat.error().to_string();
    ASSERT_EQ(heat->size(), std::size_t{w} * h);
    auto norm = [](float v, float mean, float dev) { return std::max((v / 255.0f - mean) / dev, 0.0f); };
    // 120/255 = 0.471 lies under the red mean 0.485, so red adds 0. Green adds 0.065 and blue
    // 0.287, against 7.32 for white, which puts grey near 0.048 and well below the mask threshold.
    const float grey = norm(120, 0.485f, 0.229f) + norm(120, 0.456f, 0.224f) + norm(120, 0.406f, 0.225f);
    const float white = norm(255, 0.485f, 0.229f) + norm(255, 0.456f, 0.224f) + norm(255, 0.406f, 0.225f);
    // Columns 4, 15 and 25 sit mid-band, away from the edges where resampling blends neighbouring
    // bands.
    EXPECT_NEAR((*heat)[5 * w + 4], 0.0f, 1e-5f);
    EXPECT_NEAR((*heat)[5 * w + 15], grey / white, 1e-4f);
    EXPECT_NEAR((*heat)[5 * w + 25], 1.0f, 1e-5f);

    auto mask = masker.mask(rgb, w, h);
    ASSERT_TRUE(mask);
    EXPECT_EQ((*mask)[5 * w + 4], 0);
    EXPECT_EQ((*mask)[5 * w + 15], 0);
    EXPECT_EQ((*mask)[5 * w + 25], 1);
    auto matte = masker.matte(rgb, w, h);
    ASSERT_TRUE(matte);
    EXPECT_EQ((*matte)[5 * w + 25], 255);
}

TEST_F(SubjectMaskModel, FlatOutputAndTinyCrops) {
    const auto masker = load("mask_tiny.onnx");
    // A constant network output stretches to zeros (320 x 320 needs no
    // resampling, so the output is exactly constant).
    const std::vector<std::uint8_t> flat(320 * 320 * 3, 200);
    auto heat = masker.heat(flat, 320, 320);
    ASSERT_TRUE(heat);
    EXPECT_TRUE(std::ranges::all_of(*heat, [](float v) { return v == 0.0f; }));
    auto matte = masker.matte(flat, 320, 320);
    ASSERT_TRUE(matte);
    EXPECT_TRUE(std::ranges::all_of(*matte, [](std::uint8_t v) { return v == 0; }));

    // A single pixel must survive the trip through the network size and back; just the count is
    // checked.
    const std::vector<std::uint8_t> one = {255, 0, 0};
    auto single = masker.heat(one, 1, 1);
    ASSERT_TRUE(single) << single.error().to_string();
    EXPECT_EQ(single->size(), 1u);
}

TEST_F(SubjectMaskModel, BadBuffersAndOutputs) {
    const auto masker = load("mask_tiny.onnx");
    struct Case {
        std::size_t bytes;
        std::uint32_t w, h;
        const char* want;
    };
    // A 10x10 crop needs exactly 300 bytes, so one less and one more are both refused. The 0x10
    // crop is refused although its 0 bytes match its area.
    const Case cases[] = {
        {0, 0, 10, "tampon RGB de 0 octets pour un crop 0x10"},
        {299, 10, 10, "tampon RGB de 299 octets pour un crop 10x10"},
        {301, 10, 10, "tampon RGB de 301 octets pour un crop 10x10"},
    };
    for (const auto& c : cases) {
        auto r = masker.mask(std::vector<std::uint8_t>(c.bytes), c.w, c.h);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().to_string(), c.want);
    }
    // The 300 input bytes are valid here, so the error comes from the output check: 320 x 320 =
    // 102400 values expected.
    const auto short_model = load("mask_short.onnx");
    auto r = short_model.heat(std::vector<std::uint8_t>(300), 10, 10);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "U2Net a rendu 3 valeurs, 102400 attendues");
}

TEST_F(SubjectMaskModel, LoadFailureNamesTheModel) {
    auto r = sm::SubjectMasker::load("/nonexistent/6c4f2b.onnx", false, 0);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().contexts().back(), "chargement du modèle FOCUS_MASK: /nonexistent/6c4f2b.onnx");
}

}  // namespace
