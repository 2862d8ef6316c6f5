#include "core/decode/image_resample.h"

#include <cstdlib>
#include <fstream>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace rs = quillo_core::image_resample;

namespace {

using Bytes = std::vector<std::uint8_t>;

// Gradients, hard edges and noise: the Lanczos lobes overshoot at the edges,
// so clamping is exercised as well as rounding.
Bytes picture_rgb(std::uint32_t w, std::uint32_t h, unsigned seed) {
    std::mt19937 rng(seed);
    Bytes v(std::size_t{w} * h * 3);
    for (std::uint32_t y = 0; y < h; ++y)
        for (std::uint32_t x = 0; x < w; ++x)
            for (unsigned c = 0; c < 3; ++c) {
                unsigned base = (x * 5 + y * 3 + c * 70) % 256;
                if ((x / 6 + y / 9) % 2) base = 255 - base;
                v[(std::size_t{y} * w + x) * 3 + c] = static_cast<std::uint8_t>((base + rng() % 48) % 256);
            }
    return v;
}

// The same colours with an alpha byte that varies from pixel to pixel:
// channels are filtered on their own, so alpha never moves the colours.
Bytes with_alpha(const Bytes& rgb, unsigned seed) {
    std::mt19937 rng(seed);
    Bytes v(rgb.size() / 3 * 4);
    for (std::size_t i = 0, j = 0; i < rgb.size(); i += 3, j += 4) {
        v[j] = rgb[i], v[j + 1] = rgb[i + 1], v[j + 2] = rgb[i + 2];
        v[j + 3] = static_cast<std::uint8_t>(rng());
    }
    return v;
}

struct Case {
    std::uint32_t w, h, nw, nh;
    rs::Filter filter;
};

const char* pillow_name(rs::Filter f) { return f == rs::Filter::Lanczos3 ? "lanczos" : "bilinear"; }

std::string describe(const Case& c) {
    return fmt::format("{}x{} -> {}x{} {}", c.w, c.h, c.nw, c.nh, pillow_name(c.filter));
}

// Largest difference between two buffers of equal length, and how many
// bytes differ at all.
std::pair<int, std::size_t> compare(const Bytes& got, const Bytes& want) {
    int worst = 0;
    std::size_t n = 0;
    for (std::size_t i = 0; i < got.size() && i < want.size(); ++i) {
        const int d = std::abs(int{got[i]} - int{want[i]});
        worst = std::max(worst, d);
        n += d != 0;
    }
    return {worst, n};
}

}  // namespace

// Pillow's Image.resize with the same filter is the reference, for three
// and four channels and for the RGB of RGBA.
TEST(ImageResample, MatchesPillow) {
    using F = rs::Filter;
    const Case cases[] = {
        {1500, 1000, 1200, 800, F::Triangle},  // a DCT-scaled photo to its thumbnail
        {1500, 1000, 1200, 800, F::Lanczos3},  // the same for a JPEG sent to be shrunk
        {2250, 1500, 1600, 1067, F::Triangle},  // the analysis size of a 24 MP photo
        {640, 480, 64, 48, F::Triangle},        // a tenth: wide windows, the row ring wraps often
        {640, 480, 64, 48, F::Lanczos3},
        {1203, 901, 1068, 800, F::Lanczos3},
        {300, 200, 300, 97, F::Triangle},       // only the vertical pass
        {300, 200, 113, 200, F::Lanczos3},      // only the horizontal pass
        {37, 21, 120, 77, F::Triangle},         // enlarged
        {37, 21, 120, 77, F::Lanczos3},
        {1, 1, 5, 3, F::Lanczos3},              // a single pixel
        {9, 1, 4, 1, F::Triangle},              // a single row
        {1, 250, 1, 7, F::Lanczos3},            // a single column, shrunk a lot
        {257, 129, 128, 64, F::Lanczos3},       // odd sizes, close to halving
    };
    quillo_test::TempDir dir;
    std::ofstream list(dir.path() / "cases.txt");
    std::vector<Bytes> inputs;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        inputs.push_back(picture_rgb(c.w, c.h, static_cast<unsigned>(i)));
        std::ofstream(dir.path() / fmt::format("c{}.rgb", i), std::ios::binary)
            .write(reinterpret_cast<const char*>(inputs.back().data()), static_cast<std::streamsize>(inputs.back().size()));
        list << fmt::format("c{} {} {} {} {} {}\n", i, c.w, c.h, c.nw, c.nh, pillow_name(c.filter));
    }
    list.close();
    const std::string cmd = std::string("/usr/bin/python3 ") + QUILLO_SOURCE_DIR + "/tools/pil_resize_oracle.py '" +
                            dir.path().string() + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << "Pillow oracle failed (python3-pil installed?)";

    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        std::ifstream in(dir.path() / fmt::format("c{}.out", i), std::ios::binary);
        const Bytes want{std::istreambuf_iterator<char>(in), {}};
        ASSERT_EQ(want.size(), std::size_t{c.nw} * c.nh * 3) << describe(c);

        const Bytes rgb = rs::resample(inputs[i], c.w, c.h, 3, c.nw, c.nh, c.filter);
        ASSERT_EQ(rgb.size(), want.size()) << describe(c);
        const auto [worst, n] = compare(rgb, want);
        EXPECT_EQ(worst, 0) << describe(c) << ": " << n << " bytes differ";

        const Bytes rgba = with_alpha(inputs[i], static_cast<unsigned>(i) + 100);
        const Bytes four = rs::resample(rgba, c.w, c.h, 4, c.nw, c.nh, c.filter);
        ASSERT_EQ(four.size(), std::size_t{c.nw} * c.nh * 4) << describe(c);
        EXPECT_EQ(rs::rgba_to_rgb(four), want) << describe(c) << " from RGBA";
        EXPECT_EQ(rs::resample_rgb(rgba, c.w, c.h, c.nw, c.nh, c.filter), want) << describe(c) << " RGB of RGBA";

        Bytes into(four.size(), 0xAB);
        ASSERT_TRUE(rs::resample_into(rgba, c.w, c.h, 4, into, c.nw, c.nh, c.filter)) << describe(c);
        EXPECT_EQ(into, four) << describe(c) << " into a caller's buffer";
    }
}

TEST(ImageResample, RefusesWhatItCannotResample) {
    const Bytes px(10 * 10 * 4, 7);
    struct Bad {
        const char* name;
        std::span<const std::uint8_t> src;
        std::uint32_t w, h;
        unsigned channels;
        std::uint32_t nw, nh;
    } cases[] = {
        {"zero width", px, 0, 10, 4, 5, 5},
        {"zero target", px, 10, 10, 4, 0, 5},
        {"no channels", px, 10, 10, 0, 5, 5},
        {"five channels", px, 10, 8, 5, 5, 5},
        {"short source", std::span(px).first(px.size() - 1), 10, 10, 4, 5, 5},
    };
    for (const auto& c : cases) {
        EXPECT_TRUE(rs::resample(c.src, c.w, c.h, c.channels, c.nw, c.nh, rs::Filter::Triangle).empty()) << c.name;
        Bytes dst(1000, 0);
        EXPECT_FALSE(rs::resample_into(c.src, c.w, c.h, c.channels, dst, c.nw, c.nh, rs::Filter::Triangle))
            << c.name;
    }
    // A destination too short for the result is left untouched.
    Bytes small(5 * 5 * 4 - 1, 9);
    EXPECT_FALSE(rs::resample_into(px, 10, 10, 4, small, 5, 5, rs::Filter::Lanczos3));
    EXPECT_EQ(small, Bytes(small.size(), 9));
    // The same size gives the same bytes back, whatever the filter.
    const Bytes pic = picture_rgb(31, 17, 3);
    EXPECT_EQ(rs::resample(pic, 31, 17, 3, 31, 17, rs::Filter::Lanczos3), pic);
}
