#include "core/quality/crop_quality.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string_view>

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace cq = quillo_core::crop_quality;
using quillo_core::inference::Detection;
namespace fs = std::filesystem;

namespace {

using Frame = std::vector<std::uint8_t>;

Detection box(float x1, float y1, float x2, float y2) {
    Detection d;
    d.x1 = x1;
    d.y1 = y1;
    d.x2 = x2;
    d.y2 = y2;
    return d;
}

// An RGBA frame whose grey value at (x, y) is `grey(x, y)`.
template <class F>
Frame frame(std::uint32_t w, std::uint32_t h, F grey) {
    Frame f(std::size_t{w} * h * 4);
    for (std::uint32_t y = 0; y < h; ++y)
        for (std::uint32_t x = 0; x < w; ++x) {
            const auto v = static_cast<std::uint8_t>(grey(x, y));
            std::uint8_t* p = f.data() + (std::size_t{y} * w + x) * 4;
            p[0] = p[1] = p[2] = v;
            p[3] = 255;
        }
    return f;
}

// Texture with detail at every scale: sharp wherever it is cropped.
std::uint8_t texture(std::uint32_t x, std::uint32_t y) {
    std::uint32_t v = x * 2654435761u ^ y * 2246822519u;
    v ^= v >> 13;
    return static_cast<std::uint8_t>(40 + (v * 2654435761u >> 24) % 160);
}

// Box blur of radius r on the colour channels, edges clamped: running sums
// over each row, then over each column.
Frame blurred(const Frame& src, std::uint32_t w, std::uint32_t h, int r) {
    Frame out = src;
    // Blurs `n` samples spaced `step` bytes apart starting at `at`.
    auto line = [r](std::uint8_t* at, std::size_t n, std::size_t step) {
        std::vector<int> v(n), prefix(n + 2 * static_cast<std::size_t>(r) + 1, 0);
        for (std::size_t i = 0; i < n; ++i) v[i] = at[i * step];
        for (std::size_t i = 0; i + 1 < prefix.size(); ++i) {
            const auto s = static_cast<std::ptrdiff_t>(i) - r;
            prefix[i + 1] = prefix[i] + v[static_cast<std::size_t>(std::clamp<std::ptrdiff_t>(s, 0, n - 1))];
        }
        const int len = 2 * r + 1;
        for (std::size_t i = 0; i < n; ++i)
            at[i * step] = static_cast<std::uint8_t>((prefix[i + len] - prefix[i] + r) / len);
    };
    for (int c = 0; c < 3; ++c) {
        for (std::uint32_t y = 0; y < h; ++y) line(out.data() + std::size_t{y} * w * 4 + c, w, 4);
        for (std::uint32_t x = 0; x < w; ++x) line(out.data() + std::size_t{x} * 4 + c, h, std::size_t{w} * 4);
    }
    return out;
}

}  // namespace

TEST(CropQuality, VerdictTable) {
    const std::uint32_t w = 400, h = 300;
    const Frame sharp = frame(w, h, texture);
    const Frame flat = frame(w, h, [](auto, auto) { return 128; });
    const Frame ramp = frame(w, h, [](std::uint32_t x, std::uint32_t y) { return (x + y) / 3; });
    struct Row {
        const char* name;
        const Frame* px;
        Detection det;
        std::uint32_t long_px;
        bool low;
    };
    const Row rows[] = {
        {"large sharp crop", &sharp, box(0.1f, 0.1f, 0.6f, 0.7f), 200, false},
        {"95 x 80 sharp crop: too small", &sharp, box(0.0f, 0.0f, 95.0f / w, 80.0f / h), 95, true},
        {"96 x 10 sharp crop: the longer side counts", &sharp, box(0.0f, 0.0f, 96.0f / w, 10.0f / h), 96, false},
        {"flat grey: no sharpness whatever the size", &flat, box(0.0f, 0.0f, 1.0f, 1.0f), 400, true},
        {"smooth ramp: sharpness below the floor", &ramp, box(0.0f, 0.0f, 1.0f, 1.0f), 400, true},
        {"x1 == x2 still one column", &sharp, box(0.5f, 0.0f, 0.5f, 0.5f), 150, false},
        {"x1 = 1 starts at the last column", &sharp, box(1.0f, 0.0f, 1.0f, 0.4f), 120, false},
        {"past the right edge is cut at the frame", &sharp, box(0.75f, 0.0f, 1.5f, 0.2f), 100, false},
        {"negative corners count as 0", &sharp, box(-0.5f, -0.5f, 0.3f, 0.2f), 120, false},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        const cq::CropQuality q = cq::assess(*r.px, w, h, r.det);
        EXPECT_EQ(q.crop_long_px, r.long_px);
        EXPECT_EQ(q.low_quality, r.low) << "sharpness " << q.crop_sharpness;
        if (r.px == &flat) {
            EXPECT_EQ(q.crop_sharpness, 0.0f);
        }
        if (r.px == &ramp) {
            EXPECT_LT(q.crop_sharpness, cq::kMinSharpness);
        }
    }
}

TEST(CropQuality, UnreadableFramesScoreZero) {
    const Frame sharp = frame(200, 150, texture);
    const Detection det = box(0.0f, 0.0f, 0.6f, 0.8f);
    ASSERT_GT(cq::assess(sharp, 200, 150, det).crop_sharpness, 0.0f);

    // A buffer one byte short: the box is still measured, the pixels are not.
    const Frame short_buf(sharp.begin(), sharp.end() - 1);
    EXPECT_EQ(cq::assess(short_buf, 200, 150, det), (cq::CropQuality{120, 0.0f, true}));
    EXPECT_EQ(cq::assess({}, 0, 0, det), (cq::CropQuality{1, 0.0f, true}));
    EXPECT_EQ(cq::assess(sharp, 0, 150, det).crop_sharpness, 0.0f);
}

TEST(CropQuality, IndependentOfContrast) {
    // A 224 x 224 crop is measured as it is, so doubling every value doubles
    // the grey image exactly and both variances scale by 4.
    const Frame low = frame(300, 250, [](std::uint32_t x, std::uint32_t y) { return texture(x, y) / 2; });
    const Frame high = frame(300, 250, [&](std::uint32_t x, std::uint32_t y) { return (texture(x, y) / 2) * 2; });
    const Detection det = box(10.0f / 300, 5.0f / 250, 234.0f / 300, 229.0f / 250);
    const auto a = cq::assess(low, 300, 250, det);
    const auto b = cq::assess(high, 300, 250, det);
    EXPECT_GT(a.crop_sharpness, 0.0f);
    EXPECT_EQ(a.crop_sharpness, b.crop_sharpness);
}

// The crop is shrunk with a triangle filter whose support widens with the
// reduction, so every source pixel counts. Detail only on every third row
// and column, shrunk three times, would vanish under point-sampled bilinear
// interpolation (which reads the pixels in between) and leave a flat crop.
TEST(CropQuality, ShrinkingSeesEverySourcePixel) {
    const Frame grid = frame(672, 672, [](std::uint32_t x, std::uint32_t y) {
        return x % 3 == 0 && y % 3 == 0 ? texture(x, y) : 100;
    });
    const auto q = cq::assess(grid, 672, 672, box(0, 0, 1, 1));
    EXPECT_FALSE(q.low_quality) << q.crop_sharpness;
}

TEST(CropQuality, RealPhotoSharperThanItsBlurredCopies) {
    const fs::path photo = quillo_test::fixtures_dir() / "darknet" / "eagle.jpg";
    QUILLO_NEED_FIXTURES(quillo_test::missing_fixture({photo}, "run tools/fetch_detector_data"));
    std::ifstream f(photo, std::ios::binary);
    const std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(f), {}};
    const auto img = quillo_core::inference::decode_jpeg_bytes(bytes);
    ASSERT_TRUE(img) << img.error().to_string();
    const Detection eagle = box(0.175f, 0.17f, 0.775f, 0.865f);

    float previous = 0;
    for (int radius : {0, 1, 2, 4, 8, 12}) {
        SCOPED_TRACE("blur radius " + std::to_string(radius));
        const Frame px = radius == 0 ? img->rgba : blurred(img->rgba, img->width, img->height, radius);
        const cq::CropQuality q = cq::assess(px, img->width, img->height, eagle);
        EXPECT_EQ(q.crop_long_px, 464u);
        if (radius > 0) {
            EXPECT_LT(q.crop_sharpness, previous);
        }
        // The photo itself and light blurs pass; a heavy blur is held back.
        EXPECT_EQ(q.low_quality, radius >= 12) << q.crop_sharpness;
        previous = q.crop_sharpness;
    }
}
