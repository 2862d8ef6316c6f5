/*
 * Checks how a tile of the geographic grid becomes heights, slopes and occlusion, from plain
 * arithmetic up to packs on disk. The early cases cover tile addressing, Mercator projection,
 * mosaic sampling and polar blending on data built in memory. The later ones write PNG tiles into
 * temporary packs, open them through a TerrariumSource and run build_tile and the polar rings on
 * them. A tile holds 129 × 129 samples cut from a 145 × 145 grid with a margin of 8 on each side,
 * so r * 145 + c addresses the grid and r * 129 + c the tile.
 */
#include "core/terrain/tile.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <numbers>

#include "core/terrain/pack_writer.h"
#include "core/terrain/png_writer.h"
#include "support/test_support.h"

using namespace quillo_core::terrain;

namespace {

TEST(GeoTile, AcceptsTheGeographicGridOnly) {
    // Zoom z has 2 · 2^z columns and 2^z rows: zoom 3 takes x up to 15 and y up to 7, zoom 14
    // takes 32767 and 16383. Zoom 15 is refused even for 0/0.
    struct Case { std::uint8_t z; std::uint32_t x, y; bool ok; };
    for (const Case c : {Case{0, 0, 0, true}, Case{0, 1, 0, true}, Case{0, 2, 0, false}, Case{0, 0, 1, false},
                         Case{14, 32767, 16383, true}, Case{14, 32768, 0, false}, Case{14, 0, 16384, false},
                         Case{15, 0, 0, false}, Case{3, 15, 7, true}, Case{3, 16, 7, false}}) {
        auto t = GeoTile::create(c.z, c.x, c.y);
        // A std::uint8_t streams as a character, so z is cast to print as a number.
        EXPECT_EQ(t.has_value(), c.ok) << int(c.z) << "/" << c.x << "/" << c.y;
        if (!t) {
            EXPECT_EQ(t.error().to_string(), fmt::format("tile {}/{}/{} out of range", c.z, c.x, c.y));
        }
    }
    // The members go x, y, z, unlike create(z, x, y). The span is 180 / 2^5 = 5.625°, the west
    // edge −180 + 40 · 5.625 = 45 and the north edge 90 − 10 · 5.625 = 33.75, since rows count
    // southwards.
    const GeoTile t{40, 10, 5};
    EXPECT_DOUBLE_EQ(t.span(), 5.625);
    EXPECT_DOUBLE_EQ(t.lon0(), 45.0);
    EXPECT_DOUBLE_EQ(t.lat0(), 33.75);
    // The tile's zoom is capped by the available level and then raised to at least 1. The floor
    // wins over the cap: zoom 3 with only level 0 available still asks for level 1.
    struct Zoom { std::uint8_t z, available, want; };
    for (const Zoom c : {Zoom{0, 5, 1}, Zoom{0, 0, 1}, Zoom{6, 3, 3}, Zoom{2, 3, 2}, Zoom{3, 0, 1}, Zoom{7, 7, 7}})
        EXPECT_EQ(GeoTile({0, 0, c.z}).source_zoom(c.available), c.want) << int(c.z) << " with " << int(c.available);
}

TEST(MercatorPixel, MatchesTheSphericalMercatorFormula) {
    // The conformal latitude as ln(tan(π/4 + φ/2)), an independent form of
    // asinh(tan φ).
    auto want_y = [](int zoom, double lat) {
        // The clamp comes before the logarithm, because the tangent grows without bound at 90° and
        // reaches 0 at −90°.
        const double phi = std::clamp(lat, -85.05112877980659, 85.05112877980659) * std::numbers::pi / 180;
        return (1 - std::log(std::tan(std::numbers::pi / 4 + phi / 2)) / std::numbers::pi) / 2 * 256 * (1 << zoom);
    };
    struct Case { int zoom; double lon, lat; };
    for (const Case c : {Case{0, 0, 0}, Case{0, -180, 85.05112877980659}, Case{3, 13.4, 52.5}, Case{5, -70.1, -33.4},
                         Case{4, 190, 89.9}, Case{1, 179.9, -90}}) {
        auto [px, py] = mercator_pixel(static_cast<std::uint8_t>(c.zoom), c.lon, c.lat);
        // Longitude is neither wrapped nor clamped: 190° at zoom 4 gives 370 / 360 · 4096 ≈
        // 4209.8, beyond the 4096-pixel width.
        EXPECT_NEAR(px, (c.lon + 180) / 360 * 256 * (1 << c.zoom), 1e-9);
        EXPECT_NEAR(py, want_y(c.zoom, c.lat), 1e-7) << c.lat;
    }
    auto [x0, y0] = mercator_pixel(0, -180, 85.05112877980659);
    EXPECT_NEAR(x0, 0, 1e-12);
    EXPECT_NEAR(y0, 0, 1e-9);
}

// A zoom-1 mosaic (512² texels) whose texel (gx, gy) holds gx + 1000·gy.
Mosaic linear_mosaic() {
    // The plane runs unbroken across the four tiles, so a wrong tile key or swapped axes gives a
    // wrong value. The largest value, 511 + 511000, is below 2^24 and therefore exact as a float.
    Mosaic m;
    m.zoom = 1;
    for (std::uint32_t ty = 0; ty < 2; ++ty)
        for (std::uint32_t tx = 0; tx < 2; ++tx) {
            SourceTile t;
            t.elevations.resize(65536);
            for (std::uint32_t y = 0; y < 256; ++y)
                for (std::uint32_t x = 0; x < 256; ++x)
                    t.elevations[y * 256 + x] = static_cast<float>((tx * 256 + x) + 1000 * (ty * 256 + y));
            m.tiles[{tx, ty}] = std::make_shared<const SourceTile>(std::move(t));
        }
    return m;
}

TEST(Mosaic, FootprintsWrapColumnsAndClampRows) {
    // Texel centres lie at half pixels, so 0.2 becomes −0.3 and the pair is −1 and 0. Column −1
    // wraps to 511 while row −1 clamps to 0. The order is left to right, upper row first.
    EXPECT_EQ(Mosaic::texels(1, 0.2, 0.2), (std::array<Texel, 4>{Texel{511, 0}, Texel{0, 0}, Texel{511, 0}, Texel{0, 0}}));
    EXPECT_EQ(Mosaic::texels(1, 10.5, 511.9), (std::array<Texel, 4>{Texel{10, 511}, Texel{11, 511}, Texel{10, 511}, Texel{11, 511}}));
    EXPECT_EQ(Mosaic::texels(1, 512.7, 3.6), (std::array<Texel, 4>{Texel{0, 3}, Texel{1, 3}, Texel{0, 4}, Texel{1, 4}}));
    // The 4 × 4 footprint starts one texel before the base: 0.7 − 0.5 gives base column 0 and
    // columns −1 to 2, and 1.7 − 0.5 gives base row 1 and rows 0 to 3.
    const auto cubic = bicubic_footprint(1, 0.7, 1.7);
    EXPECT_EQ(cubic[0], (Texel{511, 0}));
    EXPECT_EQ(cubic[3], (Texel{2, 0}));
    EXPECT_EQ(cubic[15], (Texel{2, 3}));
}

TEST(Mosaic, BilinearAndCatmullRomSamples) {
    const Mosaic m = linear_mosaic();
    EXPECT_EQ(m.texel(300, 257), 300 + 257000);
    struct Case { double px, py; };
    for (const Case c : {Case{100.5, 200.5}, Case{255.75, 255.25}, Case{300.1, 40.9}}) {
        // Both filters reproduce a plane, so one formula serves for both. The case at 255.75
        // blends columns 255 and 256, which belong to different tiles.
        const double want = (c.px - 0.5) + 1000 * (c.py - 0.5);
        EXPECT_NEAR(m.sample(c.px, c.py), want, 0.05) << c.px << "," << c.py;
        EXPECT_NEAR(m.sample_cubic(c.px, c.py), want, 0.05) << c.px << "," << c.py;
    }
    // Across the date line the columns wrap: between texel 511 and 0.
    EXPECT_NEAR(m.sample(512.25, 10.5), 0.25f * 511 + 0.75f * 0 + 10000, 0.01);

    // One raised texel: Catmull-Rom overshoots halfway to it.
    Mosaic spike;
    spike.zoom = 0;
    SourceTile t;
    t.elevations.assign(65536, 0.0f);
    t.elevations[100 * 256 + 102] = 1.0f;
    spike.tiles[{0, 0}] = std::make_shared<const SourceTile>(std::move(t));
    // x' = 101.5: p = (0, 0, 1, 0) at t = 0.5 along the row, y on a texel row.
    EXPECT_FLOAT_EQ(spike.sample_cubic(102.0, 100.5), 0.5625f);
    // Bilinear weights are 1/2 each here, while the cubic ones are −1/16, 9/16, 9/16 and −1/16,
    // which gives 0.5625 above.
    EXPECT_FLOAT_EQ(spike.sample(102.0, 100.5), 0.5f);
}

TEST(PolarCap, BlendsTowardsTheRingMeanAndThePole) {
    // Below, w falls from 1 at the Mercator limit to 0 at the pole and weighs the local value
    // against the pole value.
    const double limit = 85.05112877980659, span = 90 - limit;
    const std::vector<float> constant(2048, 1000.0f);
    const Ring flat = Ring::create(constant);
    // At the limit itself the sample comes back exactly, so the cap joins the Mercator area
    // without a step.
    EXPECT_EQ(polar_cap(&flat, limit, 10, 123.0f), 123.0f);
    EXPECT_EQ(polar_cap(&flat, -limit, 10, 123.0f), 123.0f);
    EXPECT_FLOAT_EQ(polar_cap(&flat, 90, 10, 123.0f), -4261.0f);
    EXPECT_FLOAT_EQ(polar_cap(nullptr, -90, 10, 123.0f), 2835.0f);
    // At 86° the sample no longer counts (w < 0.85): the ring mean does.
    const double w86 = (90 - 86) / span;
    // Here w ≈ 0.808, so the ring mean of 1000 gives about −8.7.
    EXPECT_NEAR(polar_cap(&flat, 86, 10, 123.0f), -4261 + (1000 + 4261) * w86, 1e-2);
    // Without a ring only the pole blend applies.
    EXPECT_NEAR(polar_cap(nullptr, 86, 10, 123.0f), -4261 + (123 + 4261) * w86, 1e-2);
    // At 85.2° the sample still counts: s and its smoothstep.
    const double w = (90 - 85.2) / span, s = (w - 0.85) / 0.15, b = s * s * (3 - 2 * s);
    // With w ≈ 0.970, s ≈ 0.80 and b ≈ 0.90, the sample still makes up about nine tenths of the
    // mix with the ring mean.
    EXPECT_NEAR(polar_cap(&flat, 85.2, 10, 123.0f), -4261 + (123 * b + 1000 * (1 - b) + 4261) * w, 1e-2);

    // A ring of four samples (0, 0, 0, 400) averaged over ±1 sample around
    // −180°, across the wrap: indexes 3 and 0 give (400 + 0) / 2.
    const std::vector<float> four{0, 0, 0, 400};
    const Ring small = Ring::create(four);
    const double w1 = 1 - std::sqrt(0.5);  // (1 − w)²·4/2 = 1
    const double lat1 = 90 - w1 * span;
    // The sample of 7 has no effect, because w1 ≈ 0.29 is below 0.85. Longitudes −180 and 180 are
    // one meridian and must agree.
    EXPECT_NEAR(polar_cap(&small, lat1, -180, 7.0f), -4261 + (200 + 4261) * w1, 1e-2);
    EXPECT_NEAR(polar_cap(&small, lat1, 180, 7.0f), -4261 + (200 + 4261) * w1, 1e-2);
}

TEST(Derive, ExaggerationFollowsTheLogLogSegments) {
    // The values as rounded for reading: within half their last digit.
    struct Case { double want, half_digit; };
    const std::vector<Case> want = {{60, 1e-4},    {60, 1e-4},    {39.5, 0.05},  {26.0, 0.05}, {17.2, 0.05},
                                    {11.5, 0.05},  {7.69, 0.005}, {5.17, 0.005}, {3.60, 0.005}, {2.68, 0.005},
                                    {1.99, 0.005}, {1.5, 1e-6},   {1.5, 1e-6},   {1.5, 1e-6},  {1.5, 1e-6}};
    // The index is the zoom: the factor stays at 60 for zooms 0 and 1, falls from there, and stays
    // at 1.5 from zoom 11 on.
    for (std::size_t z = 0; z < want.size(); ++z)
        EXPECT_NEAR(exaggeration(static_cast<std::uint8_t>(z)), want[z].want, want[z].half_digit) << z;
}

TEST(Derive, SlopesOcclusionAndRange) {
    const GeoTile tile{40, 10, 5};
    // 21025 is 145², the grid with its margin, and 16641 is 129², the tile alone.
    std::vector<float> flat(21025, 100.0f);
    auto t = derive(tile, flat);
    ASSERT_EQ(t.heights.size(), 16641u);
    ASSERT_EQ(t.occlusion.size(), 16641u);
    EXPECT_TRUE(std::all_of(t.heights.begin(), t.heights.end(), [](float v) { return v == 100.0f; }));
    EXPECT_TRUE(std::all_of(t.slope_x.begin(), t.slope_x.end(), [](float v) { return v == 0.0f; }));
    EXPECT_TRUE(std::all_of(t.occlusion.begin(), t.occlusion.end(), [](std::uint8_t v) { return v == 255; }));
    EXPECT_EQ(t.min_height, 100.0f);
    EXPECT_EQ(t.max_height, 100.0f);

    // Rising 10 m per sample to the east and 5 m per sample to the north.
    std::vector<float> ramp(21025);
    for (int r = 0; r < 145; ++r)
        for (int c = 0; c < 145; ++c) ramp[r * 145 + c] = 10.0f * c + 5.0f * (144 - r);
    auto u = derive(tile, ramp);
    // One sample step is g ≈ 0.0439° or about 4886.5 m north to south. East to west it shrinks
    // with the cosine of the row's latitude.
    const double g = 5.625 / 128, m = g * 111195.08023353292;
    const double lat_mid = 33.75 - 64 * g;  // tile row 64 = grid row 72
    EXPECT_NEAR(u.slope_x[64 * 129 + 10], 10 / (m * std::cos(lat_mid * std::numbers::pi / 180)), 1e-6);
    EXPECT_NEAR(u.slope_y[64 * 129 + 10], 5 / m, 1e-6);
    // The first tile sample is grid row 8, column 8: 80 + 680 = 760.
    EXPECT_EQ(u.heights[0], 10.0f * 8 + 5.0f * 136);
    // The range covers the tile without its margin: the minimum is 120, although the grid's
    // south-west corner holds 0.
    EXPECT_EQ(u.min_height, 10.0f * 8 + 5.0f * 8);
    EXPECT_EQ(u.max_height, 10.0f * 136 + 5.0f * 136);

    // At the pole the row spacing vanishes: no east slope on that row.
    auto polar = derive(GeoTile{0, 0, 5}, ramp);
    EXPECT_EQ(polar.slope_x[10], 0.0f);
    EXPECT_GT(polar.slope_x[129 * 64 + 10], 0.0f);

    std::vector<float> nan(21025, std::nanf(""));
    auto n = derive(tile, nan);
    // Comparisons with NaN are false, so the range keeps its starting values and the minimum ends
    // above the maximum.
    EXPECT_EQ(n.min_height, FLT_MAX);
    EXPECT_EQ(n.max_height, -FLT_MAX);
}

TEST(SamplePoint, MarginRowsBeyondThePoleFoldOver) {
    const GeoTile top{0, 0, 0};
    // The arguments after the tile are row and column. Row 0 lies 8 steps of 1.40625° above the
    // pole, at 101.25°, which folds to 78.75° on the opposite meridian.
    const double s = 180.0 / 128;
    auto [lon, lat] = sample_point(top, 0, 8);
    EXPECT_DOUBLE_EQ(lat, 180 - (90 + 8 * s));
    EXPECT_DOUBLE_EQ(lon, -180 + 180);
    auto [lon2, lat2] = sample_point(top, 8, 20);
    EXPECT_DOUBLE_EQ(lat2, 90);
    EXPECT_DOUBLE_EQ(lon2, -180 + 12 * s);
    auto [lon3, lat3] = sample_point(GeoTile{0, 0, 0}, 144, 8);
    // Row 144 would be −101.25° and folds to −78.75°.
    EXPECT_DOUBLE_EQ(lat3, -180 - (90 - 136 * s));
    EXPECT_DOUBLE_EQ(lon3, 0);
}

// A pack of levels 0..hi whose every tile is the same flat elevation.
std::shared_ptr<Pack> flat_pack(const std::filesystem::path& p, std::uint8_t hi, std::uint8_t r, std::uint8_t g) {
    const auto png = quillo_test::flat_terrarium(r, g, 0);
    quillo_test::PackSpec s{.version = 1, .min_zoom = 0, .max_zoom = hi, .tiles = {}, .raw_entries = {}};
    s.tiles[{0, 0, 0}] = png;
    std::size_t count = 0;
    // Level z has 4^z tiles, so levels 0 to 5 make 1365 entries.
    for (int z = 0; z <= hi; ++z) count += std::size_t{1} << (2 * z);
    // The other entries point at the PNG stored once for tile 0/0/0. Its data begins after a
    // 16-byte header and 12 bytes per entry.
    for (std::size_t i = 1; i < count; ++i) s.raw_entries[i] = {16 + 12 * count, static_cast<std::uint32_t>(png.size())};
    quillo_test::write_pack(p, s);
    auto pack = Pack::open(p);
    EXPECT_TRUE(pack);
    return *pack;
}

TEST(BuildTile, FlatSourceGivesAFlatTileAndThePolesTheirValues) {
    quillo_test::TempDir dir;
    // Terrarium decodes as r · 256 + g + b / 256 − 32768, here 33024 + 244 − 32768 = 500.
    TerrariumSource src({flat_pack(dir / "base.pack", 5, 129, 244)});  // 500 m
    // Open Pacific: no layer touches it.
    auto t = build_tile(src, GeoTile{2, 12, 5});
    ASSERT_TRUE(t) << t.error().to_string();
    EXPECT_TRUE(std::all_of(t->heights.begin(), t->heights.end(), [](float v) { return std::fabs(v - 500.0f) < 1e-3f; }));
    EXPECT_TRUE(std::all_of(t->occlusion.begin(), t->occlusion.end(), [](std::uint8_t v) { return v == 255; }));
    EXPECT_NEAR(t->min_height, 500.0f, 1e-3);
    EXPECT_NEAR(t->max_height, 500.0f, 1e-3);

    // A zoom-2 tile at the top reaches the pole: its first row is the pole
    // value, and rows past the Mercator limit lie between it and 500 m.
    auto polar = build_tile(src, GeoTile{3, 0, 2});
    ASSERT_TRUE(polar) << polar.error().to_string();
    EXPECT_FLOAT_EQ(polar->heights[0], -4261.0f);
    EXPECT_FLOAT_EQ(polar->min_height, -4261.0f);
    EXPECT_NEAR(polar->heights[128 * 129], 500.0f, 1e-3);  // 45° N
    const float mid = polar->heights[3 * 129];          // 87.5° N
    EXPECT_GT(mid, -4261.0f);
    EXPECT_LT(mid, 500.0f);

    // This tile spans both poles and, by the floor on the source zoom, reads level 1.
    auto zero = build_tile(src, GeoTile{1, 0, 0});
    ASSERT_TRUE(zero) << zero.error().to_string();
}

TEST(BuildTile, AFailedSourceTileFailsTheBuild) {
    quillo_test::TempDir dir;
    // Level 1 has only empty entries: every tile fails to decode.
    quillo_test::PackSpec s{.version = 1, .min_zoom = 0, .max_zoom = 1, .tiles = {}, .raw_entries = {}};
    s.tiles[{0, 0, 0}] = quillo_test::flat_terrarium(128, 0, 0);
    quillo_test::write_pack(dir / "p.pack", s);
    auto pack = Pack::open(dir / "p.pack");
    ASSERT_TRUE(pack);
    TerrariumSource src({*pack});
    // The tile's source zoom is 1, the level with the empty entries, and the decode error comes
    // through unchanged.
    auto t = build_tile(src, GeoTile{0, 0, 1});
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().to_string(), "failed to fill whole buffer");
}

TEST(PolarRings, AFailedBuildIsRetriedAndASuccessKept) {
    quillo_test::TempDir dir;
    PolarRingsCell cell;
    // The rings are read from zoom 3, which a pack of levels 0 to 2 lacks.
    TerrariumSource src({flat_pack(dir / "low.pack", 2, 128, 0)});
    auto missing = cell.get(src);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().to_string(), "niveau de zoom non installé");
    quillo_test::PackSpec s{.version = 2, .min_zoom = 3, .max_zoom = 3, .tiles = {}, .raw_entries = {}};
    // Row 0 of zoom 3: top pixel row 100 m per column index; row 7: 7.
    for (std::uint32_t x = 0; x < 8; ++x) {
        // Only pixel row 0 holds 100 + x metres; the other rows hold 1, so reading a wrong row
        // changes the sums.
        s.tiles[{3, x, 0}] = quillo_test::encode_png({256, 256, PNG_COLOR_TYPE_RGB, 8,
                                                      [x](std::uint32_t, std::uint32_t y) {
                                                          return std::vector<std::uint16_t>{128, static_cast<std::uint16_t>(y == 0 ? 100 + x : 1), 0};
                                                      },
                                                      {}});
        s.tiles[{3, x, 7}] = quillo_test::encode_png({256, 256, PNG_COLOR_TYPE_RGB, 8,
                                                      [](std::uint32_t, std::uint32_t y) {
                                                          return std::vector<std::uint16_t>{128, static_cast<std::uint16_t>(y == 255 ? 7 : 1), 0};
                                                      },
                                                      {}});
    }
    quillo_test::write_pack(dir / "z3.pack", s);
    auto z3 = Pack::open(dir / "z3.pack");
    ASSERT_TRUE(z3);
    src.add_pack(*z3);
    auto rings = cell.get(src);
    ASSERT_TRUE(rings) << rings.error().to_string();
    // The sums are running totals with a leading entry, one more than the 8 · 256 = 2048 samples.
    // Entry 256 therefore covers exactly the first tile.
    ASSERT_EQ((*rings)->north.sums.size(), 2049u);
    EXPECT_EQ((*rings)->north.sums[256], 256 * 100.0);
    EXPECT_EQ((*rings)->north.sums[2048], 256 * (100 + 101 + 102 + 103 + 104 + 105 + 106 + 107.0));
    EXPECT_EQ((*rings)->south.sums[2048], 2048 * 7.0);
    auto again = cell.get(src);
    ASSERT_TRUE(again);
    // The second call must hand back the same object, not an equal one built again.
    EXPECT_EQ(*again, *rings);
}

}  // namespace
