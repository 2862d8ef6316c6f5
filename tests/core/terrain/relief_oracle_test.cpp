// The relief's arithmetic against other people's code: pyproj's Web
// Mercator, Pillow's PNG decoding with the Terrarium formula, and GDAL's
// bilinear and cubic warps (tools/relief_oracle.py).
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <sstream>

#include "core/terrain/terrarium.h"
#include "core/terrain/tile.h"
#include "core/terrain/png_writer.h"
#include "support/test_support.h"

using namespace quillo_core::terrain;
namespace fs = std::filesystem;

namespace {

std::optional<std::string> oracle(std::vector<std::string> args) {
    args.insert(args.begin(), {"/usr/bin/python3", std::string(QUILLO_SOURCE_DIR) + "/tools/relief_oracle.py"});
    return quillo_test::command_output(std::move(args));
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

std::string num(double v) {
    std::ostringstream s;
    s.precision(17);
    s << v;
    return s.str();
}

TEST(ReliefOracle, MercatorPixelMatchesPyproj) {
    struct P { int z; double lon, lat; };
    const std::vector<P> pts{{0, 0, 0},       {1, -180, 0},      {5, 27.5, 29.5},  {5, 35.5, 31.5}, {7, -122.42, 37.77},
                             {10, 139.69, 35.69}, {3, 179.999, -85.0}, {4, -63.1, -17.8}, {2, 10, 84.9}};
    std::vector<std::string> args{"mercator"};
    for (const P& p : pts) args.insert(args.end(), {std::to_string(p.z), num(p.lon), num(p.lat)});
    const auto out = oracle(args);
    QUILLO_NEED_FIXTURES(out ? std::nullopt : std::optional<std::string>("pyproj is missing (scripts/bootstrap)"));
    const auto lines = lines_of(*out);
    ASSERT_EQ(lines.size(), pts.size());
    for (std::size_t i = 0; i < pts.size(); ++i) {
        double px = 0, py = 0;
        std::istringstream(lines[i]) >> px >> py;
        const auto [x, y] = mercator_pixel(static_cast<std::uint8_t>(pts[i].z), pts[i].lon, pts[i].lat);
        EXPECT_NEAR(x, px, 1e-9) << i;
        EXPECT_NEAR(y, py, 1e-9) << i;
    }
}

TEST(ReliefOracle, TerrariumDecodingMatchesPillowAndTheFormula) {
    quillo_test::TempDir dir;
    // A 16-bit tile written here; Pillow and the decoder both keep the high
    // byte of each sample.
    const auto png16 = quillo_test::encode_png({256, 256, PNG_COLOR_TYPE_RGB, 16,
                                                [](std::uint32_t x, std::uint32_t y) {
                                                    return std::vector<std::uint16_t>{
                                                        std::uint16_t(0x7f00 + x * 3), std::uint16_t(y * 257 + 5),
                                                        std::uint16_t((x * 7919 + y) & 0xffff)};
                                                },
                                                {}});
    std::ofstream(dir / "rgb16.png", std::ios::binary).write(reinterpret_cast<const char*>(png16.data()),
                                                              static_cast<std::streamsize>(png16.size()));
    const auto out = oracle({"terrarium", dir.path().string()});
    QUILLO_NEED_FIXTURES(out ? std::nullopt : std::optional<std::string>("Pillow or numpy is missing (scripts/bootstrap)"));
    std::map<std::string, std::vector<float>> decoded;
    std::size_t checked = 0, refused = 0;
    for (const auto& line : lines_of(*out)) {
        std::istringstream in(line);
        std::string name, x_or_grey;
        in >> name >> x_or_grey;
        if (!decoded.count(name)) {
            std::ifstream f(dir / name, std::ios::binary);
            std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(f)), {});
            auto e = decode_terrarium(bytes);
            if (x_or_grey == "grey") {
                EXPECT_FALSE(e.has_value()) << name;
                ++refused;
                continue;
            }
            ASSERT_TRUE(e.has_value()) << name << ": " << e.error().to_string();
            decoded[name] = std::move(*e);
        }
        const int x = std::stoi(x_or_grey);
        int y = 0;
        double want = 0;
        in >> y >> want;
        EXPECT_NEAR(decoded[name][static_cast<std::size_t>(y * 256 + x)], want, 1e-3) << name << " " << x << "," << y;
        ++checked;
    }
    EXPECT_EQ(refused, 1u);
    EXPECT_EQ(decoded.size(), 4u);  // palette, RGB, RGBA, 16-bit RGB
    EXPECT_EQ(checked, 20u);
}

TEST(ReliefOracle, SamplesMatchGdalBilinearAndCubicWarps) {
    // A zoom-1 world (512 x 512 texels in four tiles) of smooth relief.
    constexpr std::uint32_t kSide = 512;
    auto height = [](std::uint32_t gx, std::uint32_t gy) {
        return static_cast<float>(800.0 * std::sin(gx * 0.07) + 300.0 * std::cos(gy * 0.11) + gx * gy * 0.01);
    };
    Mosaic m;
    m.zoom = 1;
    for (std::uint32_t ty = 0; ty < 2; ++ty)
        for (std::uint32_t tx = 0; tx < 2; ++tx) {
            auto t = std::make_shared<SourceTile>();
            t->elevations.resize(256 * 256);
            for (std::uint32_t y = 0; y < 256; ++y)
                for (std::uint32_t x = 0; x < 256; ++x) t->elevations[y * 256 + x] = height(tx * 256 + x, ty * 256 + y);
            m.tiles[{tx, ty}] = t;
        }
    quillo_test::TempDir dir;
    {
        std::ofstream raw(dir / "grid.f32", std::ios::binary);
        for (std::uint32_t y = 0; y < kSide; ++y)
            for (std::uint32_t x = 0; x < kSide; ++x) {
                const float v = height(x, y);
                raw.write(reinterpret_cast<const char*>(&v), sizeof v);
            }
    }
    // Inside the world, across the tile seams, on texel centres and edges.
    const std::vector<std::pair<double, double>> pts{{3.25, 7.75},   {255.9, 256.1}, {256.0, 255.5}, {100.5, 400.5},
                                                      {411.37, 13.9}, {300.01, 299.99}, {47.0, 47.0},  {508.2, 256.7}};
    for (const std::string method : {"bilinear", "cubic"}) {
        std::vector<std::string> args{"warp", (dir / "grid.f32").string(), "512", "512", method};
        for (const auto& [x, y] : pts) args.insert(args.end(), {num(x), num(y)});
        const auto out = oracle(args);
        QUILLO_NEED_FIXTURES(out ? std::nullopt : std::optional<std::string>("python3-gdal is missing (scripts/bootstrap)"));
        const auto lines = lines_of(*out);
        ASSERT_EQ(lines.size(), pts.size());
        for (std::size_t i = 0; i < pts.size(); ++i) {
            const double want = std::stod(lines[i]);
            const double got = method == "bilinear" ? m.sample(pts[i].first, pts[i].second)
                                                    : m.sample_cubic(pts[i].first, pts[i].second);
            EXPECT_NEAR(got, want, 2e-3 * std::max(1.0, std::fabs(want) / 1000.0)) << method << " " << i;
        }
    }
}

}  // namespace
