// The image kernels against OpenCV, plus the cases where the kernels
// deliberately do something of their own. The expected values are
// regenerated with (Debian's python3-opencv installed):
//   /usr/bin/python3 tools/gen_kernel_expectations.py tests/data/saliency/kernels.txt
#include "core/quality/saliency.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <limits>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace sal = quillo_core::saliency;

namespace {

struct Plane {
    std::uint32_t w = 0, h = 0;
    std::vector<float> v;
};

struct Case {
    std::string op;
    int image = 0;
    std::vector<double> args;  // the op's own arguments, then the stride
    std::uint32_t ow = 0, oh = 0;
    std::vector<float> expected;
};

struct Stats {
    int image = 0;
    std::vector<double> ps;
    std::vector<float> expected;  // mean, variance, one value per p
};

struct Expectations {
    std::map<int, Plane> images;
    std::vector<Case> cases;
    std::vector<Stats> stats;
};

std::vector<float> read_values(std::istream& in) {
    std::string line;
    std::getline(in, line);
    std::istringstream s(line);
    std::vector<float> out;
    for (double d; s >> d;) out.push_back(static_cast<float>(d));
    return out;
}

const Expectations& expectations() {
    static const Expectations e = [] {
        Expectations out;
        std::ifstream in(std::string(QUILLO_SOURCE_DIR) + "/tests/data/saliency/kernels.txt");
        std::string line;
        while (std::getline(in, line)) {
            std::istringstream head(line);
            std::string kind;
            head >> kind;
            if (kind == "image") {
                int id = 0;
                Plane p;
                head >> id >> p.w >> p.h;
                p.v = read_values(in);
                out.images[id] = std::move(p);
            } else if (kind == "case") {
                Case c;
                head >> c.op >> c.image;
                std::vector<double> rest;
                for (double d; head >> d;) rest.push_back(d);
                c.oh = static_cast<std::uint32_t>(rest.back());
                rest.pop_back();
                c.ow = static_cast<std::uint32_t>(rest.back());
                rest.pop_back();
                c.args = rest;
                c.expected = read_values(in);
                out.cases.push_back(std::move(c));
            } else if (kind == "stats") {
                Stats s;
                head >> s.image;
                for (double d; head >> d;) s.ps.push_back(d);
                s.expected = read_values(in);
                out.stats.push_back(std::move(s));
            }
        }
        return out;
    }();
    return e;
}

float max_abs(const std::vector<float>& v) {
    float m = 0;
    for (float x : v) m = std::max(m, std::abs(x));
    return m;
}

std::vector<float> run(const Case& c, const Plane& in) {
    if (c.op == "resize_area") return sal::resize_area(in.v, in.w, in.h, c.ow, c.oh);
    if (c.op == "resize_cubic") return sal::resize_cubic(in.v, in.w, in.h, c.ow, c.oh).value();
    if (c.op == "resize_linear") {
        const auto across = sal::resize_linear_1d(in.v, in.w, in.h, c.ow, 0);
        return sal::resize_linear_1d(across, c.ow, in.h, c.oh, 1);
    }
    if (c.op == "resize_nearest") return sal::resize_nearest(in.v, in.w, in.h, c.ow, c.oh);
    if (c.op == "gaussian") return sal::gaussian_blur(in.v, in.w, in.h, static_cast<float>(c.args[0]));
    if (c.op == "laplacian") return sal::laplacian(in.v, in.w, in.h);
    if (c.op == "box")
        return sal::box_filter(in.v, in.w, in.h, static_cast<std::uint32_t>(c.args[0]), c.args[1] != 0,
                               c.args[2] != 0);
    if (c.op == "saliency") return sal::saliency(in.v, in.w, in.h);
    ADD_FAILURE() << "unknown op " << c.op;
    return {};
}

}  // namespace

TEST(SaliencyKernels, MatchOpenCvOnRandomImages) {
    const Expectations& e = expectations();
    ASSERT_GT(e.cases.size(), 100u) << "tests/data/saliency/kernels.txt missing or truncated";
    std::map<std::string, int> seen;
    for (const Case& c : e.cases) {
        const Plane& in = e.images.at(c.image);
        std::ostringstream name;
        name << c.op << " image " << c.image << " (" << in.w << "x" << in.h << ") args";
        for (double a : c.args) name << " " << a;
        name << " -> " << c.ow << "x" << c.oh;
        SCOPED_TRACE(name.str());

        const std::vector<float> got = run(c, in);
        ASSERT_EQ(got.size(), std::size_t{c.ow} * c.oh);
        const auto stride = static_cast<std::size_t>(c.args.back());
        ASSERT_EQ(c.expected.size(), (got.size() + stride - 1) / stride);
        // Float tolerance relative to the magnitudes involved; the saliency
        // map in [0, 1] is stored with 5 digits.
        const float scale = std::max({1.0f, max_abs(in.v), max_abs(c.expected)});
        const float tol = c.op == "saliency" ? 1e-4f : 1e-5f * scale;
        int bad = 0;
        for (std::size_t i = 0; i < c.expected.size() && bad < 3; ++i) {
            const float g = got[i * stride];
            if (!(std::abs(g - c.expected[i]) <= tol)) {
                ++bad;
                ADD_FAILURE() << "value " << i * stride << ": got " << g << ", expected " << c.expected[i];
            }
        }
        ++seen[c.op];
    }
    for (const char* op : {"resize_area", "resize_cubic", "resize_linear", "resize_nearest", "gaussian",
                           "laplacian", "box", "saliency"})
        EXPECT_GT(seen[op], 0) << op;
}

TEST(SaliencyKernels, MeanVarAndPercentilesMatchNumpy) {
    const Expectations& e = expectations();
    ASSERT_FALSE(e.stats.empty());
    for (const Stats& s : e.stats) {
        const Plane& in = e.images.at(s.image);
        SCOPED_TRACE("image " + std::to_string(s.image));
        const float tol = 1e-5f * std::max(1.0f, max_abs(in.v));
        const auto [mean, var] = sal::mean_var(in.v);
        EXPECT_NEAR(mean, s.expected[0], tol);
        EXPECT_NEAR(var, s.expected[1], tol * std::max(1.0f, s.expected[1]));
        const std::vector<float> got = sal::percentiles_multi(in.v, s.ps);
        ASSERT_EQ(got.size(), s.ps.size());
        for (std::size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], s.expected[2 + i], tol) << "p " << s.ps[i];
    }
}

// Area resizing averages overlaps whichever way it goes; OpenCV enlarges
// with INTER_AREA bilinearly instead, so enlargement is checked here.
TEST(SaliencyKernels, AreaResizeAveragesAndRepeats) {
    const std::vector<float> four = {1, 2, 3, 4,  //
                                     5, 6, 7, 8,  //
                                     9, 10, 11, 12,  //
                                     13, 14, 15, 16};
    EXPECT_EQ(sal::resize_area(four, 4, 4, 2, 2), (std::vector<float>{3.5f, 5.5f, 11.5f, 13.5f}));

    const std::vector<float> two = {1, 2, 3, 4};
    EXPECT_EQ(sal::resize_area(two, 2, 2, 4, 4),
              (std::vector<float>{1, 1, 2, 2, 1, 1, 2, 2, 3, 3, 4, 4, 3, 3, 4, 4}));

    // 2 -> 3 along x: the middle output covers [2/3, 4/3), half of each.
    const std::vector<float> row = {0, 3};
    EXPECT_EQ(sal::resize_area_1d(row, 2, 1, 3, 0), (std::vector<float>{0, 1.5f, 3}));
    // Along y only, columns keep their count.
    const std::vector<float> col = {0, 10, 6, 20};  // 2 x 2
    EXPECT_EQ(sal::resize_area_1d(col, 2, 2, 1, 1), (std::vector<float>{3, 15}));
    EXPECT_TRUE(sal::resize_area(two, 2, 2, 0, 3).empty());
}

TEST(SaliencyKernels, SizesAndRefusals) {
    const std::vector<float> px = {1, 2, 3, 4, 5, 6};  // 3 x 2
    EXPECT_FALSE(sal::resize_cubic({}, 0, 4, 3, 3).has_value());
    EXPECT_FALSE(sal::resize_cubic_1d({}, 0, 4, 3, 0).has_value());
    ASSERT_TRUE(sal::resize_cubic(px, 3, 2, 0, 5).has_value());
    EXPECT_TRUE(sal::resize_cubic(px, 3, 2, 0, 5)->empty());
    EXPECT_EQ(sal::resize_linear_1d(px, 3, 2, 5, 1).size(), 15u);
    EXPECT_TRUE(sal::resize_linear_1d(px, 3, 2, 0, 0).empty());
    EXPECT_EQ(sal::resize_nearest(px, 3, 2, 1, 1), (std::vector<float>{1}));
    // Same size is the identity for every resize.
    EXPECT_EQ(sal::resize_nearest(px, 3, 2, 3, 2), px);
    EXPECT_EQ(sal::resize_area(px, 3, 2, 3, 2), px);
    EXPECT_EQ(sal::resize_cubic(px, 3, 2, 3, 2).value(), px);

    // Programming errors: a short plane, a third axis.
    EXPECT_THROW(sal::laplacian(px, 4, 2), std::invalid_argument);
    EXPECT_THROW(sal::resize_area_1d(px, 3, 2, 2, 2), std::invalid_argument);
    EXPECT_THROW(sal::gaussian_blur(px, 3, 2, std::numeric_limits<float>::quiet_NaN()), std::invalid_argument);
}

TEST(SaliencyKernels, GaussianTapCount) {
    struct Row {
        float sigma;
        int taps;
    };
    for (const Row r : {Row{3.2f, 27}, Row{2.0f, 17}, Row{0.1f, 3}, Row{0.06f, 1}, Row{0.0f, 1}, Row{-1.0f, 1}}) {
        // An impulse in the middle of a long row spreads over one tap each.
        std::vector<float> line(101, 0.0f);
        line[50] = 1.0f;
        const std::vector<float> out = sal::gaussian_blur(line, 101, 1, r.sigma);
        const auto nonzero = std::count_if(out.begin(), out.end(), [](float v) { return v != 0.0f; });
        EXPECT_EQ(nonzero, r.taps) << "sigma " << r.sigma;
        float sum = 0;
        for (float v : out) sum += v;
        EXPECT_NEAR(sum, 1.0f, 1e-6f) << "sigma " << r.sigma;
    }
}

TEST(SaliencyKernels, BordersOfTinyAndFlatImages) {
    const std::vector<float> one = {7.5f};
    EXPECT_EQ(sal::box_filter(one, 1, 1, 3, true, false), one);
    EXPECT_EQ(sal::box_filter(one, 1, 1, 3, false, true), one);
    EXPECT_EQ(sal::box_filter(one, 1, 1, 0, true, false), (std::vector<float>{0}));
    EXPECT_EQ(sal::laplacian(one, 1, 1), (std::vector<float>{0}));

    const std::vector<float> flat(6 * 5, 37.0f);
    EXPECT_EQ(sal::laplacian(flat, 6, 5), std::vector<float>(30, 0.0f));
    // At the left edge the left neighbour is the right one; in a one-row
    // image up and down are the pixel itself.
    const std::vector<float> ramp = {0, 1, 5};
    EXPECT_EQ(sal::laplacian(ramp, 3, 1), (std::vector<float>{-2, -3, 8}));
}

TEST(SaliencyKernels, PercentilesAndMeanVar) {
    const std::vector<float> v = {4, 1, 3, 2};
    EXPECT_EQ(sal::percentiles_multi(v, {50.0, 0.0, 100.0, 25.0}), (std::vector<float>{2.5f, 1, 4, 1.75f}));
    EXPECT_EQ(sal::percentiles_multi({}, {50.0, 90.0}), (std::vector<float>{0, 0}));
    EXPECT_EQ(sal::percentiles_multi(std::vector<float>{9}, {0.0, 37.0}), (std::vector<float>{9, 9}));
    // Out-of-range percentiles read the ends instead of leaving the list.
    EXPECT_EQ(sal::percentiles_multi(v, {-20.0, 150.0}), (std::vector<float>{1, 4}));

    // Total order: -inf first, NaN last, -0 before +0.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const std::vector<float> odd = {nan, 0.0f, -inf, -0.0f, 2.0f};
    const auto p = sal::percentiles_multi(odd, {0.0, 25.0, 50.0, 75.0, 100.0});
    EXPECT_EQ(p[0], -inf);
    EXPECT_TRUE(std::signbit(p[1]) && p[1] == 0.0f);
    EXPECT_TRUE(!std::signbit(p[2]) && p[2] == 0.0f);
    EXPECT_EQ(p[3], 2.0f);
    EXPECT_TRUE(std::isnan(p[4]));

    EXPECT_EQ(sal::mean_var(v), std::make_pair(2.5f, 1.25f));
    EXPECT_EQ(sal::mean_var({}), std::make_pair(0.0f, 0.0f));
}

TEST(SaliencyKernels, SalientCenter) {
    // A lone bright pixel: every 3 x 3 window holding it ties, and the first
    // of them in row-major order is centred on its upper-left neighbour.
    std::vector<float> img(12 * 9, 0.0f);
    img[4 * 12 + 7] = 1.0f;
    EXPECT_EQ(sal::salient_center(img, 12, 9, 1).value(), std::make_pair(6u, 3u));
    EXPECT_EQ(sal::salient_center(img, 12, 9, 0).value(), std::make_pair(6u, 3u));  // at least 3
    // A bright block wins over a brighter single pixel once the window is large.
    std::vector<float> two(12 * 9, 0.0f);
    two[1 * 12 + 1] = 12.0f;
    for (int y = 4; y < 8; ++y)
        for (int x = 6; x < 10; ++x) two[static_cast<std::size_t>(y) * 12 + x] = 1.0f;
    EXPECT_EQ(sal::salient_center(two, 12, 9, 0).value(), std::make_pair(0u, 0u));
    EXPECT_EQ(sal::salient_center(two, 12, 9, 2).value(), std::make_pair(7u, 5u));
    // The window never exceeds the image: radius 100 on 12 x 9 uses 9.
    EXPECT_TRUE(sal::salient_center(two, 12, 9, 100).has_value());
    // An all-NaN map has no maximum: position 0.
    std::vector<float> nan(5 * 5, std::numeric_limits<float>::quiet_NaN());
    EXPECT_EQ(sal::salient_center(nan, 5, 5, 1).value(), std::make_pair(0u, 0u));

    EXPECT_FALSE(sal::salient_center(std::vector<float>(2 * 9), 2, 9, 1).has_value());
    EXPECT_FALSE(sal::salient_center(std::vector<float>(9 * 2), 9, 2, 1).has_value());
}

TEST(SaliencyMap, RangeShapeAndFlatInputs) {
    // Zeros: every residual is 0, the rebuilt spectrum is flat and its
    // inverse is one peak at the origin.
    const std::vector<float> zeros(64 * 64, 0.0f);
    const auto z = sal::saliency(zeros, 64, 64);
    ASSERT_EQ(z.size(), zeros.size());
    EXPECT_EQ(std::max_element(z.begin(), z.end()) - z.begin(), 0);
    EXPECT_EQ(*std::min_element(z.begin(), z.end()), 0.0f);
    EXPECT_EQ(z[0], 1.0f);

    EXPECT_TRUE(sal::saliency({}, 0, 5).empty());
    EXPECT_EQ(sal::saliency(std::vector<float>{3}, 1, 1), (std::vector<float>{0}));

    // A bright square on a dark textured ground draws the map's peak.
    const std::uint32_t w = 120, h = 90;
    std::vector<float> img(std::size_t{w} * h);
    for (std::uint32_t y = 0; y < h; ++y)
        for (std::uint32_t x = 0; x < w; ++x)
            img[std::size_t{y} * w + x] = static_cast<float>((x * 7 + y * 13) % 5) + 20.0f;
    for (std::uint32_t y = 50; y < 66; ++y)
        for (std::uint32_t x = 80; x < 96; ++x) img[std::size_t{y} * w + x] = 250.0f;
    const auto s = sal::saliency(img, w, h);
    ASSERT_EQ(s.size(), img.size());
    EXPECT_EQ(*std::min_element(s.begin(), s.end()), 0.0f);
    EXPECT_EQ(*std::max_element(s.begin(), s.end()), 1.0f);
    const auto peak = static_cast<std::uint32_t>(std::max_element(s.begin(), s.end()) - s.begin());
    EXPECT_NEAR(peak % w, 88.0, 14.0);
    EXPECT_NEAR(peak / w, 58.0, 14.0);
}
