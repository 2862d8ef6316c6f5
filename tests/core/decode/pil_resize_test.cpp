#include "core/decode/pil_resize.h"

#include <cstdlib>
#include <fstream>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace pr = quillo_core::pil_resize;

namespace {

std::vector<std::uint8_t> random_rgb(std::uint32_t w, std::uint32_t h, unsigned seed) {
    std::mt19937 rng(seed);
    std::vector<std::uint8_t> v(static_cast<std::size_t>(w) * h * 3);
    // Smooth gradients plus noise and hard edges: overshoot of the bicubic
    // kernel must clamp the same way Pillow does.
    for (std::uint32_t y = 0; y < h; ++y)
        for (std::uint32_t x = 0; x < w; ++x)
            for (int c = 0; c < 3; ++c) {
                int base = ((x * 7 + y * 3 + c * 50) % 256);
                if ((x / 5 + y / 7) % 2) base = 255 - base;
                v[(static_cast<std::size_t>(y) * w + x) * 3 + c] = static_cast<std::uint8_t>((base + rng() % 40) % 256);
            }
    return v;
}

}  // namespace

TEST(PilResize, MatchesPillowByteForByte) {
    struct Case {
        std::uint32_t w, h, dw, dh;
    };
    const Case cases[] = {
        {500, 400, 224, 224},  // the engine's crop, downscaled on both axes
        {100, 37, 224, 224},   // upscaled, very unequal axes
        {448, 448, 224, 224},  // exact halving
        {1, 1, 224, 224},      // a single pixel
        {1, 9, 3, 4},          // one column to three
        {333, 1, 256, 256},    // the breed square from one row
        {640, 480, 256, 256},
        {224, 224, 224, 224},  // unchanged size
        {13, 250, 224, 17},
    };
    quillo_test::TempDir dir;
    std::ofstream list(dir.path() / "cases.txt");
    std::vector<std::vector<std::uint8_t>> inputs;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        inputs.push_back(random_rgb(c.w, c.h, static_cast<unsigned>(i)));
        std::ofstream(dir.path() / ("c" + std::to_string(i) + ".rgb"), std::ios::binary)
            .write(reinterpret_cast<const char*>(inputs.back().data()), static_cast<std::streamsize>(inputs.back().size()));
        list << "c" << i << " " << c.w << " " << c.h << " " << c.dw << " " << c.dh << "\n";
    }
    list.close();
    const std::string cmd = std::string("/usr/bin/python3 ") + QUILLO_SOURCE_DIR + "/tools/pil_resize_oracle.py '" +
                            dir.path().string() + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << "Pillow oracle failed (python3-pil installed?)";
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        std::ifstream in(dir.path() / ("c" + std::to_string(i) + ".out"), std::ios::binary);
        std::vector<std::uint8_t> expected{std::istreambuf_iterator<char>(in), {}};
        const auto got = pr::resize_rgb_bicubic(inputs[i], c.w, c.h, c.dw, c.dh);
        ASSERT_EQ(got.size(), expected.size()) << "case " << i;
        std::size_t diffs = 0;
        for (std::size_t j = 0; j < got.size(); ++j) diffs += got[j] != expected[j];
        EXPECT_EQ(diffs, 0u) << "case " << i << ": " << c.w << "x" << c.h << " -> " << c.dw << "x" << c.dh;
    }
}

TEST(PilResize, CoefficientsAndShapeRules) {
    // Halving: support 4, 9 coefficients a position, each row summing to 2^22
    // within rounding.
    const auto c = pr::precompute(448, 224);
    EXPECT_EQ(c.k, 9u);
    for (std::uint32_t i = 0; i < 224; ++i) {
        std::int64_t sum = 0;
        for (std::uint32_t j = 0; j < c.k; ++j) sum += c.kk[i * c.k + j];
        EXPECT_NEAR(static_cast<double>(sum), 4194304.0, 9.0);
    }
    // One pixel wide to three: all weight on the single column.
    const std::vector<std::uint8_t> px{10, 200, 30};
    const auto wide = pr::resize_rgb_bicubic(px, 1, 1, 3, 1);
    EXPECT_EQ(wide, (std::vector<std::uint8_t>{10, 200, 30, 10, 200, 30, 10, 200, 30}));
    // Same size: the bytes come back unchanged.
    const auto img = random_rgb(31, 17, 9);
    EXPECT_EQ(pr::resize_rgb_bicubic(img, 31, 17, 31, 17), img);
    // A buffer of the wrong length is a programming error.
    EXPECT_THROW(pr::resize_rgb_bicubic(px, 2, 1, 3, 3), std::logic_error);
}
