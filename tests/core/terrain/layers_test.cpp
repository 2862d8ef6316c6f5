/*
 * Checks the terrain layers on hand-made GeoJSON: text is parsed into indexed shapes, and these
 * then change a grid of heights or are drawn into byte rasters for one tile. Small builders turn
 * grid or pixel positions into longitude and latitude through the tile's own projections, so
 * expected values can be stated per sample. The height tests fill a grid with one base value,
 * apply a layer and compare samples on both sides of an edge. Where land and lakes act on one
 * grid, land runs first.
 */
#include "core/terrain/layers.h"

#include <gtest/gtest.h>

#include <cmath>

#include <nlohmann/json.hpp>

using namespace quillo_core::terrain;
using nlohmann::json;

namespace {

// Zoom 5, west edge 0°, north edge 45°: f = 5.625°.
const GeoTile kTile{32, 8, 5};

// A closed square ring of grid x0..x1, y0..y1 under `proj`, as GeoJSON
// longitude/latitude coordinates.
json square_ring(const GridProjection& proj, double x0, double y0, double x1, double y1) {
    // Inverts the sample projection. The margin comes off first because grid column proj.margin
    // lies on the tile's west edge, and latitude falls as y grows. With a margin of 8, x = 40
    // lands 32 samples east of that edge.
    auto pt = [&](double x, double y) {
        return json::array({proj.lon0 + (x - proj.margin) / proj.pixels_per_degree,
                            proj.lat0 - (y - proj.margin) / proj.pixels_per_degree});
    };
    // The first corner is repeated at the end because a GeoJSON ring has to be closed.
    return json::array({pt(x0, y0), pt(x1, y0), pt(x1, y1), pt(x0, y1), pt(x0, y0)});
}

// Passing {} for props gives null properties, not an empty object, because empty braces select
// json's default constructor. The land squares and one border feature therefore also cover
// features without properties.
json feature(json props, json geometry) {
    return {{"type", "Feature"}, {"properties", std::move(props)}, {"geometry", std::move(geometry)}};
}

// Polygon coordinates are a list of rings, here the outer ring alone. json::array spells out the
// wrapping, since plain braces around a single json value can be taken as a copy of that value.
json polygon(json ring) { return {{"type", "Polygon"}, {"coordinates", json::array({std::move(ring)})}}; }

std::string collection(std::vector<json> features) {
    return json{{"type", "FeatureCollection"}, {"features", features}}.dump();
}

// Grids are row-major, so one row down is kSampleSide elements further on; box_blur gets the same
// number as its stride between rows.
std::size_t at(std::size_t row, std::size_t col) { return row * kSampleSide + col; }

TEST(LandLayer, LiftsLowlandInsideTheCoastAndEasesItDown) {
    const auto proj = sample_projection(kTile);
    const auto land = polygons_from(collection({feature({}, polygon(square_ring(proj, 20, 20, 100, 100)))}));
    ASSERT_EQ(land.items.size(), 1u);
    std::vector<float> e(kSamplePoints, -3.0f);
    e[at(60, 50)] = -460.0f;  // deeper than the layer reaches
    e[at(60, 51)] = -430.0f;
    e[at(60, 52)] = 5.0f;     // above the range
    land::raise_depressions(kTile, e, land);
    struct Case { std::size_t row, col; float want; };
    // The ramp counts samples from the nearest coast: columns 21 and 99 and row 21 are each one
    // sample in and end at 0. It stops at 1, so column 51 goes from -430 to 1 although it lies 31
    // samples inland.
    for (const Case c : {Case{60, 19, -3.0f},   // sea
                         Case{60, 20, -3.0f},   // on the coastline: t = -1
                         Case{60, 21, 0.0f},    // one sample in: t = 0
                         Case{60, 22, 1.0f},    // two samples in
                         Case{60, 23, 1.0f}, Case{60, 50, -460.0f}, Case{60, 51, 1.0f}, Case{60, 52, 5.0f},
                         Case{60, 99, 0.0f}, Case{60, 100, -3.0f}, Case{21, 60, 0.0f}, Case{5, 5, -3.0f}})
        EXPECT_FLOAT_EQ(e[at(c.row, c.col)], c.want) << c.row << "," << c.col;

    // Without land data nothing moves.
    std::vector<float> same(kSamplePoints, -3.0f);
    // Text that does not parse yields an index without shapes instead of an error, and the layer
    // then leaves the grid as it was.
    land::raise_depressions(kTile, same, polygons_from("not json"));
    EXPECT_TRUE(std::all_of(same.begin(), same.end(), [](float v) { return v == -3.0f; }));
}

TEST(LakeLayer, ParsesLakesAndTheirLevels) {
    const json ring = json::parse("[[60,10],[61,10],[61,11],[60,10]]");
    const json australia = json::parse("[[137,-28],[137.5,-28],[137.5,-28.5],[137,-28]]");
    auto lake = [&](const char* cla, json id, const char* name, json r) {
        json props = {{"featurecla", cla}, {"ne_id", std::move(id)}};
        // A null name leaves the key out altogether, which the parser must turn into an empty
        // name.
        if (name) props["name"] = name;
        return feature(props, polygon(std::move(r)));
    };
    // Four of these seven features are lakes to the parser. Lake Eyre is dropped for its position,
    // as the same class in Asia is kept; the playa is dropped for its class and the point for
    // having no ring.
    const std::string lakes_json = collection({
        lake("Lake", 1159126747, "Dead Sea", ring),
        lake("Reservoir", 7, nullptr, ring),
        lake("Alkaline Lake", 8, "alkaline in Asia", ring),
        lake("Alkaline Lake", 9, "Lake Eyre", australia),
        lake("Playa", 10, "a playa", ring),
        lake("Lake", -4, "negative id", ring),
        feature({{"featurecla", "Lake"}, {"ne_id", 11}}, {{"type", "Point"}, {"coordinates", {60, 10}}}),
    });
    // Two of the six entries survive. A text id, a negative id, a text level or a missing id drops
    // the entry without failing the others, so lake 8 ends up with no level.
    const auto levels = lakes::parse_levels(R"([
        {"id": 1159126747, "level": -409.0, "name": "Dead Sea"},
        {"id": 7, "level": 12},
        {"id": "8", "level": 3},
        {"id": -1, "level": 3},
        {"id": 0, "level": "high"},
        {"level": 4}
    ])");
    EXPECT_EQ(levels, (std::unordered_map<std::uint64_t, float>{{1159126747, -409.0f}, {7, 12.0f}}));
    auto idx = lakes::parse(lakes_json, levels);
    struct Want { std::string name; std::uint64_t id; bool has_level; float level; };
    std::vector<Want> got;
    for (const auto& l : idx.items) got.push_back({l.name, l.ne_id, l.has_level, l.level});
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[0].name, "Dead Sea");
    EXPECT_TRUE(got[0].has_level);
    EXPECT_EQ(got[0].level, -409.0f);
    EXPECT_EQ(got[1].name, "");
    EXPECT_EQ(got[1].level, 12.0f);
    EXPECT_EQ(got[2].name, "alkaline in Asia");
    EXPECT_FALSE(got[2].has_level);
    // The id -4 has no unsigned form, so it is read as 0 while the lake itself is kept.
    EXPECT_EQ(got[3].id, 0u);
    EXPECT_EQ(idx.items[0].bbox, (BBox{60, 10, 61, 11}));
    // The query answers with positions in idx.items. All four lakes share one ring, so all four
    // are found.
    EXPECT_EQ(idx.cells.query(60.5, 10.5, 60.6, 10.6), (std::vector<std::uint32_t>{0, 1, 2, 3}));

    // From the lakes source, only the Australian alkaline lake becomes a salt flat, the very
    // feature the lake parser left out. The playa source applies no class filter: seven features
    // less the point make six.
    auto flats = salt::flats_from(lakes_json, salt::From::lakes);
    ASSERT_EQ(flats.size(), 1u);
    EXPECT_EQ(flats[0].name, "Lake Eyre");
    EXPECT_EQ(salt::flats_from(lakes_json, salt::From::playas).size(), 6u);  // every feature with a ring
    EXPECT_TRUE(lakes::parse("{\"type\": \"FeatureCollection\"}", levels).items.empty());
}

TEST(LakeLayer, FlattensListedLakesAfterTheLandAndKeepsTheShoreAboveTheWater) {
    const auto proj = sample_projection(kTile);
    // Lakes 1 and 2 overlap from column 55 to 60, which makes the drawing order visible. Lake 3
    // gets no level below.
    const std::string lakes_json = collection({
        feature({{"featurecla", "Lake"}, {"ne_id", 1}}, polygon(square_ring(proj, 40, 40, 60, 60))),
        feature({{"featurecla", "Lake"}, {"ne_id", 2}}, polygon(square_ring(proj, 55, 40, 70, 60))),
        feature({{"featurecla", "Lake"}, {"ne_id", 3}}, polygon(square_ring(proj, 100, 100, 120, 120))),
    });
    const auto idx = lakes::parse(lakes_json, {{1, 916.0f}, {2, 920.0f}});
    std::vector<float> e(kSamplePoints, 900.0f);
    lakes::flatten(kTile, e, idx);
    struct Case { std::size_t row, col; float want; };
    // The shore lift reaches one sample: column 39, next to lake 1, rises from 900 to 916, while
    // column 38 keeps 900.
    for (const Case c : {Case{50, 40, 916}, Case{50, 54, 916}, Case{50, 55, 920},  // the later lake wins
                         Case{50, 69, 920}, Case{50, 39, 916},                      // shore lifted
                         Case{50, 38, 900}, Case{50, 70, 920}, Case{50, 71, 900},
                         Case{110, 110, 900}})                                      // no level listed
        EXPECT_FLOAT_EQ(e[at(c.row, c.col)], c.want) << c.row << "," << c.col;

    // A below-sea lake inside land: the land layer lifts it, the lake layer
    // sets its listed level.
    const auto land = polygons_from(collection({feature({}, polygon(square_ring(proj, 10, 10, 130, 130)))}));
    const auto dead = lakes::parse(collection({feature({{"featurecla", "Lake"}, {"ne_id", 1159126747}},
                                                       polygon(square_ring(proj, 40, 40, 60, 60)))}),
                                   {{1159126747, -409.0f}});
    std::vector<float> g(kSamplePoints, -430.0f);
    land::raise_depressions(kTile, g, land);
    // The lakes have to come second. In the other order the land layer would meet -409, which lies
    // between heights it lifts (-430 here, -3 in the land test), and would raise the water to 1.
    lakes::flatten(kTile, g, dead);
    EXPECT_FLOAT_EQ(g[at(50, 50)], -409.0f);
    EXPECT_FLOAT_EQ(g[at(80, 80)], 1.0f);
    // This shore sample already stands at 1, above the water at -409, so the lake layer does not
    // pull it down.
    EXPECT_FLOAT_EQ(g[at(50, 39)], 1.0f);

    // Lakes without a level are still drawn in the raster.
    auto raster = lakes::rasterize(kTile, idx);
    ASSERT_TRUE(raster);
    ASSERT_EQ(raster->size(), kRasterPixels);
    const auto rp = raster_projection(kTile);
    // Goes from grid to raster by way of longitude and latitude; 8 is the grid margin. Grid
    // position 110 is 102 of the tile's 128 cells from the west edge, so it falls near pixel 204
    // of 256.
    const auto px = [&](double gx, double gy) {
        return rp.project(proj.lon0 + (gx - 8) / proj.pixels_per_degree, proj.lat0 - (gy - 8) / proj.pixels_per_degree);
    };
    const auto mid3 = px(110, 110);
    EXPECT_EQ((*raster)[std::size_t(std::lround(mid3.y)) * 256 + std::size_t(std::lround(mid3.x))], 255);
    // A tile that no lake touches gives no raster at all, not one filled with zeros.
    EXPECT_FALSE(lakes::rasterize(GeoTile{0, 8, 5}, idx));
}

TEST(SaltLayer, AnAustralianAlkalineLakeIsASaltFlatAndTheSameAt60EIsALake) {
    const json ring_au = json::parse("[[136,-24],[137,-24],[137,-25],[136,-25],[136,-24]]");
    const json ring_as = json::parse("[[60,10],[61,10],[61,11],[60,11],[60,10]]");
    const std::string lakes_json = collection({feature({{"featurecla", "Alkaline Lake"}}, polygon(ring_au)),
                                               feature({{"featurecla", "Alkaline Lake"}}, polygon(ring_as))});
    // Both indexes are built from the same text, so each alkaline lake must show up in exactly one
    // of them. A lake in both would be drawn twice, and one in neither would vanish.
    const auto salt_idx = salt::index_of(salt::flats_from(lakes_json, salt::From::lakes));
    const auto lake_idx = lakes::parse(lakes_json, {});
    const GeoTile au{56, 20, 5};  // 135° E .. 140.625° E, 22.5° S .. 28.125° S
    const GeoTile as{42, 14, 5};  // 56.25° E .. 61.875° E, 11.25° N .. 5.625° N
    EXPECT_TRUE(salt::rasterize(au, salt_idx));
    EXPECT_FALSE(lakes::rasterize(au, lake_idx));
    EXPECT_FALSE(salt::rasterize(as, salt_idx));
    EXPECT_TRUE(lakes::rasterize(as, lake_idx));
}

TEST(IceLayer, WeightsAreBlurredMasksAndIceAcross180IsFound) {
    // Ice just east of 180°, written with western longitudes.
    const std::string ice_json = collection({feature(
        {{"name", "Antarctic ice shelf"}},
        polygon(json::parse("[[-180,70],[-170,70],[-170,80],[-180,80],[-180,70]]")))});
    const auto ice = polygons_from(ice_json);
    // The tile's own samples end at 180° in column 136. Ice stored from -180° is found only if the
    // lookup also allows for a shift of 360°.
    const GeoTile east{63, 2, 5};  // 174.375° E .. 180°, 78.75° N .. 73.125° N
    auto w = ice::surface_weights(east, ice);
    ASSERT_TRUE(w);
    ASSERT_EQ(w->size(), kSamplePoints);
    // The margin past 180° (columns 137..144) is ice; two columns of blur
    // reach back into the tile.
    EXPECT_FLOAT_EQ((*w)[at(70, 144)], 1.0f);
    // The blur window is five samples wide: for column 135 it spans 133 to 137 and so catches the
    // first ice column.
    EXPECT_GT((*w)[at(70, 135)], 0.0f);
    EXPECT_EQ((*w)[at(70, 100)], 0.0f);
    EXPECT_FALSE(ice::surface_weights(GeoTile{32, 2, 5}, ice));
    EXPECT_FALSE(ice::surface_weights(east, polygons_from("")));

    std::vector<float> g(kSamplePoints, 0.0f);
    g[at(70, 0)] = 1.0f;
    g[at(70, 70)] = 1.0f;
    // The first stride is the step along the blurred direction, the second the step between lines.
    // With 1 first, values spread along a row and row 71 stays 0.
    const auto rows = ice::box_blur(g, 1, kSampleSide);
    EXPECT_FLOAT_EQ(rows[at(70, 0)], 0.6f);  // positions clamped at the edge: 0,0,0,1,2
    EXPECT_FLOAT_EQ(rows[at(70, 1)], 0.4f);
    EXPECT_FLOAT_EQ(rows[at(70, 2)], 0.2f);
    // The window of column 68 covers 66 to 70 and holds a single 1, hence 1/5. Column 73 covers 71
    // to 75 and misses it.
    EXPECT_FLOAT_EQ(rows[at(70, 68)], 0.2f);
    EXPECT_FLOAT_EQ(rows[at(70, 73)], 0.0f);
    EXPECT_FLOAT_EQ(rows[at(71, 70)], 0.0f);
    // Swapping the strides blurs down the columns: row 68 now sees the 1 in row 70, and the
    // neighbour in column 69 sees nothing.
    const auto cols = ice::box_blur(g, kSampleSide, 1);
    EXPECT_FLOAT_EQ(cols[at(68, 70)], 0.2f);
    EXPECT_FLOAT_EQ(cols[at(70, 69)], 0.0f);
    EXPECT_EQ(g[at(70, 1)], 0.0f);  // the input is left alone
}

TEST(BorderLayer, ClassesAndDistanceBytes) {
    const auto rp = raster_projection(kTile);
    auto lon_at = [&](double x) { return rp.lon0 + x / rp.pixels_per_degree; };
    auto lat_at = [&](double y) { return rp.lat0 - y / rp.pixels_per_degree; };
    // The line runs from 20 pixels above the tile to 44 below it, so its ends do not affect the
    // distances measured inside.
    auto line = [&](double x) {
        return json{{"type", "LineString"}, {"coordinates", {{lon_at(x), lat_at(-20)}, {lon_at(x), lat_at(300)}}}};
    };
    const std::string text = collection({
        feature({{"FEATURECLA", "Disputed (please verify)"}}, line(100)),
        feature({{"FEATURECLA", "International boundary (verify)"}}, line(200)),
        feature({}, {{"type", "MultiLineString"},
                     {"coordinates", {{{1, 1}, {2, 2}, {3, 3}}, {{4, 4}}, {{5, 5}, {6, 6}}}}}),
        feature({{"FEATURECLA", "International"}}, polygon(json::parse("[[0,0],[1,0],[1,1],[0,0]]"))),
    });
    const auto idx = borders::build_index(text);
    std::vector<int> classes;
    for (const auto& s : idx.items) classes.push_back(s.cls);
    // Items are single segments, not features. The two lines give one each; the multi-line gives
    // two from three points, none from its lone point and one from the last pair. A missing class
    // counts as 1, and the polygon adds nothing.
    EXPECT_EQ(classes, (std::vector<int>{1, 0, 1, 1, 1}));

    const auto bytes = borders::rasterize(kTile, idx);
    ASSERT_EQ(bytes.size(), 131072u);
    auto pair_at = [&](std::size_t row, std::size_t col) {
        // Each pixel holds two bytes, the distance to the nearest class-0 line and then to the
        // nearest class-1 line. They grow by about 32 per pixel and stop at 255, so 255 also
        // stands for no line nearby.
        return std::pair<int, int>{bytes[2 * (row * 256 + col)], bytes[2 * (row * 256 + col) + 1]};
    };
    EXPECT_EQ(pair_at(50, 104), (std::pair{255, 128}));  // 4 px from the class-1 line
    EXPECT_EQ(pair_at(50, 100), (std::pair{255, 0}));
    EXPECT_EQ(pair_at(50, 198), (std::pair{64, 255}));   // 2 px from the class-0 line
    EXPECT_EQ(pair_at(50, 150), (std::pair{255, 255}));
    const auto none = borders::rasterize(kTile, borders::build_index("[]"));
    EXPECT_TRUE(std::all_of(none.begin(), none.end(), [](std::uint8_t b) { return b == 255; }));
}

}  // namespace
