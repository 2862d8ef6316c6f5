// Region outlines: reading GeoJSON polygons, the point test with its buffer,
// the shapes of a file, and the range runs of a form.
#include <cmath>
#include <numbers>

#include <gtest/gtest.h>

#include "core/taxonomy/forms_fixture.h"
#include "core/taxonomy/taxonomy_db.h"
#include "support/test_support.h"

namespace {

using namespace quillo_core::taxonomy;
using quillo_test::TempDir;
using V = std::vector<std::string>;
using Polys = std::vector<GeoPolygon>;

// Feeds GeoJSON text to the parser, then tests points against hand-built shapes, and last reads
// shapes and form ranges from a small database written for each test. Polygons and boxes put
// longitude first, while the point functions take latitude first. Buffers are in kilometres. The
// database tests call `open` themselves, because any extra SQL has to be in place before the
// shapes are read.
GeoRing ring(std::initializer_list<GeoPoint> pts) { return GeoRing(pts); }

// An empty `want` means the text is refused as a whole; an empty list means it was accepted but
// held no usable polygon. The two are kept apart: a MultiPolygon with coordinates `[[], 7]` gives
// the empty list, one whose coordinates are an object gives no value.
struct ParseCase {
    const char* name;
    const char* text;
    std::optional<Polys> want;
};

TEST(ParseMultipolygon, Cases) {
    // The expected ring repeats its first point at the end, so three corners make four points.
    // Inputs that leave out the last point must come back in this form.
    const GeoRing tri = ring({{0, 0}, {1, 0}, {1, 1}, {0, 0}});
    const std::vector<ParseCase> cases = {
        {"not JSON", "{\"type\": \"Polygon\",", std::nullopt},
        {"not an object", "[1, 2]", std::nullopt},
        {"no coordinates", R"({"type": "Polygon"})", std::nullopt},
        {"type not text", R"({"type": 3, "coordinates": [[[0,0],[1,0],[1,1]]]})", std::nullopt},
        {"another type", R"({"type": "Point", "coordinates": [0, 0]})", std::nullopt},
        {"type compared with its case", R"({"type": "polygon", "coordinates": [[[0,0],[1,0],[1,1]]]})", std::nullopt},
        {"polygon of no array", R"({"type": "Polygon", "coordinates": 5})", std::nullopt},
        {"polygon without rings", R"({"type": "Polygon", "coordinates": [5, "x"]})", std::nullopt},
        // Short points are skipped, extra numbers ignored, integers read as
        // doubles, and the ring closed.
        {"ring closed, short point skipped", R"({"type": "Polygon", "coordinates": [[[0,0],[0.5],[1,0,7],[1.0,1]]]})",
         Polys{{tri}}},
        {"already closed, non-array ring skipped",
         R"({"type": "Polygon", "coordinates": [3, [[0,0],[1,0],[1,1],[0,0]], [[0.2,0.1],[0.8,0.1],[0.8,0.5]]]})",
         Polys{{tri, ring({{0.2, 0.1}, {0.8, 0.1}, {0.8, 0.5}, {0.2, 0.1}})}}},
        {"multipolygon keeps its good polygons",
         R"({"type": "MultiPolygon", "coordinates": [5, [[[0,0],[1,0],[1,1]]], []]})", Polys{{tri}}},
        {"multipolygon of malformed polygons is empty", R"({"type": "MultiPolygon", "coordinates": [[], 7]})",
         Polys{}},
        {"multipolygon of no array", R"({"type": "MultiPolygon", "coordinates": {}})", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(parse_multipolygon(c.text), c.want);
    }
}

// A 1° square at 10-11° with a hole at 10.4-10.6°.
RegionShape square(double buffer) {
    RegionShape s;
    s.id = "sq";
    // Both rings are written open, with four corners each, and rely on the parser to close them.
    // The first is the exterior, the second the hole.
    s.polygons = *parse_multipolygon(
        R"({"type": "Polygon", "coordinates": [[[10,10],[11,10],[11,11],[10,11]], [[10.4,10.4],[10.6,10.4],[10.6,10.6],[10.4,10.6]]]})");
    // The box is set by hand because the shape does not come from a file; it has to enclose the
    // exterior ring above.
    s.bbox = BoundingBox{10, 10, 11, 11};
    s.buffer = buffer;
    return s;
}

// Each point is tested against the same square twice, with buffer 0 and with buffer 10. Without a
// buffer the edge does not count as inside, so points on a ring or vertex change their answer
// between the two columns.
struct HoldsCase {
    const char* name;
    double lat, lon;
    bool holds_without_buffer, holds_with_10_km;
};

TEST(RegionHolds, Cases) {
    // For the point to the west, kilometres are turned into degrees: at latitude 10.5° a degree of
    // longitude is 111.32 × cos(10.5°), about 109.5 km, so 8 km is about 0.073° and the point lies
    // near longitude 9.927.
    const std::vector<HoldsCase> cases = {
        {"inside", 10.2, 10.2, true, true},
        {"on the exterior ring", 10.0, 10.5, false, true},
        {"on a vertex", 11.0, 11.0, false, true},
        {"in the hole", 10.5, 10.5, false, true},
        {"on the hole's ring", 10.4, 10.5, false, true},
        // 0.05° of latitude is 5.5 km, 0.1° is 11.1 km.
        {"5.5 km south", 9.95, 10.5, false, true},
        {"11.1 km south", 9.9, 10.5, false, false},
        {"8 km west at 10° N", 10.5, 10.0 - 8.0 / (std::cos(10.5 * std::numbers::pi / 180) * 111.32), false, true},
        {"far away", -30, 100, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(region_holds(square(0), c.lat, c.lon), c.holds_without_buffer);
        EXPECT_EQ(region_holds(square(10), c.lat, c.lon), c.holds_with_10_km);
    }
    // With no polygons there is nothing to measure a distance from, so even a buffer of 1000 km
    // holds no point.
    RegionShape empty;
    empty.buffer = 1000;
    EXPECT_FALSE(region_holds(empty, 10.5, 10.5));
}

TEST(RegionHolds, BufferNearThePoleWithinLongitudesApart) {
    // Near the pole a degree of longitude is a few hundred metres: a point
    // 20° of longitude east of a region is still 0.37 km from it.
    RegionShape s;
    s.polygons = *parse_multipolygon(R"({"type": "Polygon", "coordinates": [[[0,89.9],[1,89.9],[1,89.995],[0,89.995]]]})");
    s.bbox = BoundingBox{0, 89.9, 1, 89.995};
    s.buffer = 10;
    // At latitude 89.99° a degree of longitude is only about 19 m, so the 19° between the point
    // and the region's east edge come to about 0.37 km. A search limited to nearby longitudes
    // would miss it.
    EXPECT_TRUE(region_holds(s, 89.99, 20));
    // Just short of that distance, so the point must now be refused: the distance is measured, not
    // taken as zero near the pole.
    s.buffer = 0.3;
    EXPECT_FALSE(region_holds(s, 89.99, 20));
}

class RegionShapesTest : public ::testing::Test {
protected:
    void open(const std::string& extra = "") {
        quillo_test::make_forms_fixture(dir.path(), extra);
        auto t = TaxonomyDb::open(dir / "taxonomy.duckdb");
        ASSERT_TRUE(t) << t.error().to_string();
        tax.emplace(std::move(*t));
    }
    // Declared before `tax` so that it is destroyed after it: the database handle goes first, then
    // the directory its file lies in.
    TempDir dir;
    std::optional<TaxonomyDb> tax;
};

TEST_F(RegionShapesTest, ShapesOfTheFile) {
    // The constraint has to go first, or the row with a NULL country could not be inserted. Of the
    // five rows, the broken JSON, the point and the NULL country yield no shape; the empty
    // multipolygon and the one past 180° do.
    open(R"SQL(
ALTER TABLE regions ALTER cc DROP NOT NULL;
INSERT INTO regions VALUES ('XX-JSON', 'XX', 0, 'not json'), ('XX-POINT', 'XX', 0, '{"type":"Point","coordinates":[0,0]}'),
 ('XX-NULL', NULL, 0, '{"type":"Polygon","coordinates":[[[0,0],[1,0],[1,1]]]}'),
 ('XX-EMPTY', 'XX', 5000, '{"type":"MultiPolygon","coordinates":[[5]]}'),
 ('XX-EAST', 'XX', 0, '{"type":"Polygon","coordinates":[[[179,10],[181,10],[181,11],[179,11]]]}');
)SQL");
    auto shapes = tax->region_shapes();
    V ids;
    for (const auto& s : *shapes) ids.push_back(s.id);
    // Sorted by id, not by insertion: XX-EAST was inserted after XX-EMPTY but comes before it. The
    // indexes used below depend on this order.
    EXPECT_EQ(ids, (V{"CA-BC", "IT-TOS", "US-FL", "US-WA", "XX-EAST", "XX-EMPTY"}));
    EXPECT_EQ((*shapes)[0].cc, "CA");
    EXPECT_EQ((*shapes)[0].bbox, (BoundingBox{-139, 48, -114, 60}));
    EXPECT_EQ((*shapes)[3].buffer, 25.0);
    EXPECT_EQ((*shapes)[5].bbox, std::nullopt);
    // Read once per handle.
    EXPECT_EQ(tax->region_shapes().get(), shapes.get());

    // In id order; the empty shape is never selected, whatever its buffer.
    EXPECT_EQ(tax->regions_at(48.5, -123.5), (V{"CA-BC", "US-WA"}));
    EXPECT_EQ(tax->regions_at(43.7, 11.25), V{"IT-TOS"});
    EXPECT_TRUE(tax->regions_at(0.5, 0.5).empty());
    // On British Columbia's north-west corner, then off the globe.
    EXPECT_TRUE(tax->regions_at(60, -139).empty());
    EXPECT_TRUE(tax->regions_at(std::nan(""), -123.5).empty());
    // 236.5 is -123.5 + 360, the meridian of the first query, yet it finds neither of that query's
    // regions.
    EXPECT_TRUE(tax->regions_at(48.5, 236.5).empty());
    // Longitudes are not wrapped: a shape drawn past 180° holds points there.
    EXPECT_EQ(tax->regions_at(10.5, 179.5), V{"XX-EAST"});
    EXPECT_EQ(tax->regions_at(10.5, 180.5), V{"XX-EAST"});
    EXPECT_TRUE(tax->regions_at(10.5, -179.5).empty());
}

TEST_F(RegionShapesTest, FormRange) {
    open();
    // The trinomial is matched without regard to case or outer blanks. A run gives the row, the
    // first column and the number of cells: {45, 10, 3} covers columns 10 to 12, and the gap
    // before 15 starts a new run.
    auto r = tax->form_range("  canis LUPUS italicus ");
    ASSERT_TRUE(r) << r.error().to_string();
    // The null cell is never part of a range.
    EXPECT_EQ(*r, (std::vector<RangeRun>{{45, 10, 3}, {45, 15, 1}}));
    r = tax->form_range("Haliaeetus leucocephalus washingtoniensis");
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, (std::vector<RangeRun>{{48, -123, 1}, {49, -124, 2}}));
    // An unknown form is a successful lookup with an empty range, not an error.
    r = tax->form_range("Nothing at all");
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->empty());
}

}  // namespace
