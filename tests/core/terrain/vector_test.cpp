/*
 * Checks the steps that turn map outlines into raster data: reading GeoJSON polygons, projecting
 * and thinning their rings, finding records by cell, filling polygons and measuring distances to
 * edges. The inputs are small shapes whose results can be worked out by hand. Grid points are
 * written (x, y), while grids are stored row by row and expected cells are given as (row, column).
 */
#include "core/terrain/vector.h"

#include <gtest/gtest.h>

#include <cmath>
#include <set>

#include <nlohmann/json.hpp>

using namespace quillo_core::terrain;
using nlohmann::json;

namespace {

TEST(GeojsonPolygons, KeepsPolygonsWithRingsOfFourPointsOrMore) {
    const json square = json::parse("[[0,0],[1,0],[1,1],[0,0]]");
    const json triangle_open = json::parse("[[0,0],[1,0],[1,1]]");
    // One entry per polygon kept, holding its number of rings; an empty list means that nothing
    // was kept.
    struct Case { const char* name; json geometry; std::vector<std::size_t> rings_per_polygon; };
    // Points that are not a pair of numbers are dropped before the ring is counted. Losing two bad
    // points out of six leaves four and the ring stays, while losing [1] out of four leaves three
    // and the ring goes. A short hole is dropped alone, and a polygon left without rings
    // disappears.
    const std::vector<Case> cases = {
        {"point", {{"type", "Point"}, {"coordinates", {1, 2}}}, {}},
        {"line", {{"type", "LineString"}, {"coordinates", square}}, {}},
        {"null", nullptr, {}},
        {"no coordinates", {{"type", "Polygon"}}, {}},
        {"three points", {{"type", "Polygon"}, {"coordinates", {triangle_open}}}, {}},
        {"polygon with a hole", {{"type", "Polygon"}, {"coordinates", {square, square}}}, {2}},
        {"bad points skipped", {{"type", "Polygon"}, {"coordinates", json::parse(R"([[[0,0],[1,0],"x",[1,1],[0.5,"y"],[0,0]]])")}}, {1}},
        {"bad points leave too few",
         {{"type", "Polygon"}, {"coordinates", json::parse(R"([[[0,0],[1,0],[1],[0,0]]])")}}, {}},
        {"multipolygon drops its empty parts",
         {{"type", "MultiPolygon"}, {"coordinates", {{square}, {triangle_open}, {square, triangle_open}}}}, {1, 1}},
    };
    for (const auto& c : cases) {
        auto polys = vector::geojson_polygons(c.geometry);
        std::vector<std::size_t> got;
        for (const auto& p : polys) got.push_back(p.size());
        EXPECT_EQ(got, c.rings_per_polygon) << c.name;
    }
    auto skipped = vector::geojson_polygons({{"type", "Polygon"}, {"coordinates", json::parse(R"([[[0,0],[1,0],"x",[1,1.5],[0,0]]])")}});
    ASSERT_EQ(skipped.size(), 1u);
    // The surviving points keep their order and values, with no gap or placeholder for the dropped
    // one.
    EXPECT_EQ(skipped[0][0], (GeoRing{{0, 0}, {1, 0}, {1, 1.5}, {0, 0}}));
}

TEST(Decimate, KeepsPointsATolerancePastTheLastKeptAndTheRingsEnd) {
    // x grows eastwards and y southwards from the margin: (11, 49.5) gives 1 · 10 + 8 = 18 and 0.5
    // · 10 + 8 = 13.
    const GridProjection proj{.lon0 = 10, .lat0 = 50, .pixels_per_degree = 10, .margin = 8};
    EXPECT_EQ(proj.project(10, 50), (GridPoint{8, 8}));
    EXPECT_EQ(proj.project(11, 49.5), (GridPoint{18, 13}));
    struct Case { const char* name; GeoRing in; double shift; GridRing want; };
    // Distance is measured from the last point kept, so many tiny steps still add up to a kept
    // point. With a tolerance of 0.25, x = 8.4 is dropped after 8.25, 8.5 is kept, and 8.6 stays
    // only because it ends the ring.
    const std::vector<Case> cases = {
        {"empty", {}, 0, {}},
        {"all within tolerance keeps first and last", {{10, 50}, {10.01, 50}, {10.02, 49.99}, {10.01, 49.99}}, 0,
         {{8, 8}, {8.1f, 8.1f}}},
        {"a ring back at its start adds nothing", {{10, 50}, {10.01, 50}, {10, 50}}, 0, {{8, 8}}},
        {"steps at the tolerance stay",
         {{10, 50}, {10.025, 50}, {10.04, 50}, {10.05, 50}, {10.06, 50}}, 0,
         {{8, 8}, {8.25f, 8}, {8.5f, 8}, {8.6f, 8}}},
        {"chebyshev distance, either axis", {{10, 50}, {10.02, 49.97}, {10.04, 49.96}}, 0, {{8, 8}, {8.2f, 8.3f}, {8.4f, 8.4f}}},
        {"shifted by a turn", {{-350, 50}, {-349, 50}}, 360, {{8, 8}, {18, 8}}},
    };
    for (const auto& c : cases) {
        // Cases without a shift leave the argument out, which also checks its default.
        auto got = c.shift != 0 ? vector::decimate(c.in, proj, 0.25f, c.shift) : vector::decimate(c.in, proj, 0.25f);
        ASSERT_EQ(got.size(), c.want.size()) << c.name;
        for (std::size_t i = 0; i < got.size(); ++i) {
            EXPECT_NEAR(got[i].x, c.want[i].x, 1e-4) << c.name << " point " << i;
            EXPECT_NEAR(got[i].y, c.want[i].y, 1e-4) << c.name << " point " << i;
        }
    }
}

TEST(CellIndex, FindsRecordsByOneDegreeCellsWithoutWrapping) {
    // The column is floor(lon + 180) and the row floor(lat + 90), clamped to 0..359 and 0..179.
    // Nothing wraps, so a box across the date line reaches only the side it was clamped to.
    CellIndex idx;
    idx.insert(1, 10.2, 45.1, 10.8, 45.3);     // column 190, row 135
    idx.insert(2, 179.2, -10, 179.9, -9.5);    // column 359
    idx.insert(3, 178.1, -10, 178.9, -9.5);    // column 358
    idx.insert(4, -20, -5, 20, 5);             // many cells
    idx.insert(5, 30, 10, 29, 11);             // inverted: nowhere
    idx.insert(6, -200, 95, -190, 100);        // clamped to column 0, row 179
    struct Case { const char* name; std::array<double, 4> box; std::vector<std::uint32_t> want; };
    // Matching goes by cell, not by box: the first query begins at 10.9 and misses record 1's own
    // box, which ends at 10.8, yet finds it because both touch column 190. A caller needing exact
    // overlap must test the results further.
    const std::vector<Case> cases = {
        {"touching column 190", {10.9, 45.9, 11.5, 46.5}, {1}},
        {"the next column", {11.0, 45, 12, 46}, {}},
        {"past 180 reaches only the edge column", {179.5, -10, 181, -9}, {2}},
        {"a wide box gives each id once, ascending", {-30, -10, 180, 50}, {1, 2, 3, 4}},
        {"an inverted query finds nothing", {12, 46, 10, 45}, {}},
        {"the inverted insert", {29, 10, 30, 11}, {}},
        {"beyond the pole and the date line", {-181, 89.5, -179.5, 90}, {6}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(idx.query(c.box[0], c.box[1], c.box[2], c.box[3]), c.want) << c.name;
}

// The points a fill marks, as (row, col).
std::set<std::pair<int, int>> marked(const std::vector<float>& grid, float value) {
    std::set<std::pair<int, int>> out;
    // Exact comparison works because a fill stores the value itself, without blending.
    for (std::size_t i = 0; i < grid.size(); ++i)
        if (grid[i] == value) out.insert({static_cast<int>(i / kGridWidth), static_cast<int>(i % kGridWidth)});
    return out;
}

TEST(Scanline, FillsEvenOddWithHalfOpenRowsPerEdge) {
    // A triangle whose left vertex (1, 3) lies on row 3: the rising and the
    // falling edge share it, and row 3 must get one crossing there.
    const GridPolygon triangle{{{4, 0}, {1, 3}, {4, 6}, {4, 0}}};
    std::vector<float> grid(kGridWidth * kGridWidth, 0.0f);
    bool touched = false;
    vector::scanline(triangle, 145, grid, 7.0f, touched);
    EXPECT_TRUE(touched);
    // A span covers the columns from ceil(left) up to but not including ceil(right). Row 3 crosses
    // at 1 and 4 and marks 1, 2 and 3; row 0 touches only the tip, where both crossings are 4, and
    // marks nothing.
    const std::set<std::pair<int, int>> want = {{1, 3}, {2, 2}, {2, 3}, {3, 1}, {3, 2}, {3, 3}, {4, 2}, {4, 3}, {5, 3}};
    EXPECT_EQ(marked(grid, 7.0f), want);

    // Crossings 2.3 and 5.0 mark columns 3 and 4; a horizontal edge adds
    // nothing.
    const GridPolygon quad{{{2.3f, 9.5f}, {5.0f, 9.5f}, {5.0f, 10.5f}, {2.3f, 10.5f}, {2.3f, 9.5f}}};
    std::vector<float> g2(kGridWidth * kGridWidth, 0.0f);
    bool t2 = false;
    vector::scanline(quad, 145, g2, 1.0f, t2);
    EXPECT_EQ(marked(g2, 1.0f), (std::set<std::pair<int, int>>{{10, 3}, {10, 4}}));

    // Two overlapping squares are both filled, overlap included.
    const GridPolygon a{{{0.5f, 0.5f}, {3.5f, 0.5f}, {3.5f, 1.5f}, {0.5f, 1.5f}, {0.5f, 0.5f}}};
    const GridPolygon b{{{1.5f, 0.5f}, {5.5f, 0.5f}, {5.5f, 1.5f}, {1.5f, 1.5f}, {1.5f, 0.5f}}};
    std::vector<float> g3(kGridWidth * kGridWidth, 0.0f);
    bool t3 = false;
    // Even-odd counting applies within one call. The second call writes over the first, so the
    // shared columns 2 and 3 stay filled.
    vector::scanline(a, 145, g3, 2.0f, t3);
    vector::scanline(b, 145, g3, 2.0f, t3);
    EXPECT_EQ(marked(g3, 2.0f), (std::set<std::pair<int, int>>{{1, 1}, {1, 2}, {1, 3}, {1, 4}, {1, 5}}));

    // Outside the grid: nothing written, the flag stays down.
    const GridPolygon outside{{{-9, -9}, {-2, -9}, {-2, -2}, {-9, -2}, {-9, -9}}};
    std::vector<float> g4(kGridWidth * kGridWidth, 0.0f);
    bool t4 = false;
    vector::scanline(outside, 145, g4, 3.0f, t4);
    EXPECT_FALSE(t4);
    EXPECT_TRUE(marked(g4, 3.0f).empty());
}

TEST(DistanceBand, LowersTheClassFieldToTheSegmentDistanceWithinTheBand) {
    constexpr std::size_t n = 16;
    const float inf_like = 8.0f;
    std::vector<std::array<float, 2>> field(n * n, {inf_like, inf_like});
    // NaN must be replaced like a larger distance; a bare "smaller than" test would be false and
    // leave it there.
    field[5 * n + 4][1] = std::nanf("");
    vector::distance_band(n, field, 1, {2, 2}, {6, 2}, 8.0f);
    struct Case { int row, col; float want; };
    // The segment runs along row 2 from column 2 to 6. Row 5, column 4 lies 3 below it; row 2,
    // column 8 is measured from the end point, giving 2; row 12 is 10 away, beyond the band, and
    // keeps its 8.
    for (const Case c : {Case{5, 4, 3.0f}, Case{2, 8, 2.0f}, Case{0, 0, std::sqrt(8.0f)}, Case{2, 4, 0.0f},
                         Case{12, 4, 8.0f}, Case{15, 15, 8.0f}}) {
        EXPECT_NEAR(field[c.row * n + c.col][1], c.want, 1e-5) << c.row << "," << c.col;
        EXPECT_EQ(field[c.row * n + c.col][0], inf_like) << "class 0 untouched at " << c.row << "," << c.col;
    }
    // A segment of length 0 still lowers the points around it.
    std::vector<std::array<float, 2>> dot(n * n, {inf_like, inf_like});
    // Projecting onto a segment without length would divide zero by zero, so the distance has to
    // fall back to the point: 4 across and 3 down give 5.
    vector::distance_band(n, dot, 0, {7, 7}, {7, 7}, 8.0f);
    EXPECT_EQ(dot[7 * n + 7][0], 0.0f);
    EXPECT_NEAR(dot[10 * n + 11][0], 5.0f, 1e-5);
    // A segment farther than the band from the grid changes nothing.
    std::vector<std::array<float, 2>> far(n * n, {inf_like, inf_like});
    vector::distance_band(n, far, 0, {-9, -9}, {-9, 30}, 8.0f);
    EXPECT_TRUE(std::all_of(far.begin(), far.end(), [&](auto v) { return v[0] == inf_like; }));
}

TEST(OutlineField, SignedDistanceBytesAroundTheOutlines) {
    constexpr std::size_t n = 32;
    // The square x, y ∈ [4, 24] (closed ring).
    const GridPolygon square{{{4, 4}, {24, 4}, {24, 24}, {4, 24}, {4, 4}}};
    // A byte is 128 plus 16 per unit of distance, positive inside and negative outside, held to
    // 0..255. A band of 8 thus uses the whole range: 4 units outside gives 128 − 64 = 64, and 10
    // units inside stops at 255.
    auto f = vector::outline_field({square}, n, 8.0f);
    ASSERT_TRUE(f);
    ASSERT_EQ(f->size(), n * n);
    auto at = [&](int row, int col) { return int((*f)[row * n + col]); };
    EXPECT_EQ(at(10, 4), 128);   // on the left edge (inside: ceil(4) = 4)
    EXPECT_EQ(at(10, 5), 144);   // one unit inside
    EXPECT_EQ(at(10, 3), 112);   // one unit outside
    EXPECT_EQ(at(14, 14), 255);  // ten units inside, past the band
    EXPECT_EQ(at(10, 0), 64);
    EXPECT_EQ(at(31, 31), 0);    // farther than the band outside
    EXPECT_EQ(at(10, 24), 128);  // on the right edge, outside (half-open span)
    EXPECT_EQ(at(10, 25), 112);

    // Entirely outside but within the band: every byte at most 128.
    const GridPolygon near{{{-6, 2}, {-1, 2}, {-1, 9}, {-6, 9}, {-6, 2}}};
    auto g = vector::outline_field({near}, n, 8.0f);
    ASSERT_TRUE(g);
    EXPECT_TRUE(std::all_of(g->begin(), g->end(), [](std::uint8_t b) { return b <= 128; }));
    // The nearest edge is x = −1, one unit from column 0.
    EXPECT_EQ(int((*g)[5 * n + 0]), 128 - 16);

    // Farther than the band: nothing.
    const GridPolygon away{{{-30, 2}, {-20, 2}, {-20, 9}, {-30, 9}, {-30, 2}}};
    // An empty result stands for "no outline near", so a caller has to check it before reading
    // bytes. An empty list gives the same.
    EXPECT_FALSE(vector::outline_field({away}, n, 8.0f));
    EXPECT_FALSE(vector::outline_field({}, n, 8.0f));
}

}  // namespace
