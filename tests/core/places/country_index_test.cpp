/*
 * Checks how a country index is built from a delta-encoded table or from GeoJSON, and how it
 * answers which country a point belongs to and where a country has an interior point. Both loaders
 * put five small island territories first, so the first loaded country sits at features()[5]. That
 * order matters, because ties and double matches go to the earlier feature. Table points are
 * thousandths of a degree with longitude first, while lookup takes latitude first. A point outside
 * all polygons goes to the nearest country, measured across the antimeridian where that is
 * shorter.
 */
#include "core/places/country_index.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace geo = quillo_core::geo;

namespace {

// Three countries in open ocean, away from the small territories:
// "Alpha" (AA) a 10x10 square at 0..10/0..10 with a hole at 4..6/4..6 that
// "Beta" (BB) fills; "Gamma" (GG) a sliver at 179.8..179.9 whose nearest
// western neighbour "Delta" (DD) lies at -179.0; plus a "-99" entity.
constexpr std::string_view kTable =
    "# header comment\n"
    "Nowhere\t-99\t0\t0\t-20000,-20000;1000,0;0,1000;-1000,0;0,-1000\n"
    "Alpha\tAA\t0\t0\t0,0;10000,0;0,10000;-10000,0;0,-10000\r\n"
    "Alpha\tAA\t0\t1\t4000,4000;2000,0;0,2000;-2000,0;0,-2000\n"
    "\n"
    "Beta\tBB\t0\t0\t4000,4000;2000,0;0,2000;-2000,0;0,-2000\n"
    "Delta\tDD\t0\t0\t-179000,40000;1000,0;0,1000;-1000,0;0,-1000\n"
    "Gamma\tGG\t0\t0\t179800,40000;100,0;0,1000;-100,0;0,-1000\n";

// The table also carries a '#' header, a CRLF line ending and a blank line, so the lookup cases
// depend on the reader accepting all three.
geo::GeoIndex table() {
    auto idx = geo::GeoIndex::from_tsv(kTable);
    EXPECT_TRUE(idx) << idx.error().to_string();
    return *idx;
}

}  // namespace

TEST(CountryIndexTest, ReadsDeltaEncodedRingsAfterTheSmallTerritories) {
    // The first pair is absolute and the others are steps from the previous point: 48939,11249,
    // then 48939,9451, then 47979,7997, then back to the start. The closing point is kept, hence
    // four points in the ring.
    auto idx = geo::GeoIndex::from_tsv("Somewhere\tSW\t0\t0\t48939,11249;0,-1798;-960,-1454;960,3252\n");
    ASSERT_TRUE(idx) << idx.error().to_string();
    const auto& f = idx->features();
    ASSERT_EQ(f.size(), 6u);
    EXPECT_EQ(f[0].code, "RE");
    EXPECT_EQ(f[4].code, "SC");
    ASSERT_EQ(f[5].polygons.size(), 1u);
    const auto& ring = f[5].polygons[0].exterior;
    ASSERT_EQ(ring.size(), 4u);
    EXPECT_DOUBLE_EQ(ring[1].x, 48.939);
    EXPECT_DOUBLE_EQ(ring[1].y, 9.451);
    EXPECT_DOUBLE_EQ(ring[2].x, 47.979);
    EXPECT_DOUBLE_EQ(ring[2].y, 7.997);
    ASSERT_TRUE(f[5].bbox);
    EXPECT_DOUBLE_EQ(f[5].bbox->min_lat, 7.997);
    EXPECT_DOUBLE_EQ(f[5].bbox->max_lon, 48.939);
}

TEST(CountryIndexTest, MalformedTablesFailWithTheirLine) {
    const std::string long_name(70, 'x');
    // Errors are compared as whole strings. Tabs in a quoted line appear escaped as \t, while a
    // bad point quotes just the offending pair: "1,2;3" is split at the semicolon and "3" has no
    // comma.
    const struct {
        const char* name;
        std::string text;
        std::string error;
    } cases[] = {
        {"four fields", "A\tAA\t0\t0\n", "country index: malformed line \"A\\tAA\\t0\\t0\""},
        {"six fields", "A\tAA\t0\t0\t1,1\textra\n", "country index: malformed line \"A\\tAA\\t0\\t0\\t1,1\\textra\""},
        {"cut at 60 bytes", long_name + "\tAA\t0\t0\n", "country index: malformed line \"" + std::string(60, 'x') + "\""},
        {"pair without comma", "A\tAA\t0\t0\t1,2;3\n", "country index: bad point \"3\""},
        {"bad coordinate", "A\tAA\t0\t0\t1,2;3,z\n", "invalid digit found in string"},
        {"bad polygon number", "A\tAA\tx\t0\t1,2\n", "invalid digit found in string"},
        {"negative ring number", "A\tAA\t0\t-1\t1,2\n", "invalid digit found in string"},
        {"empty ring number", "A\tAA\t0\t\t1,2\n", "cannot parse integer from empty string"},
    };
    for (const auto& c : cases) {
        auto idx = geo::GeoIndex::from_tsv(c.text);
        ASSERT_FALSE(idx) << c.name;
        EXPECT_EQ(idx.error().to_string(), c.error) << c.name;
    }
    // Six fields are counted from the whole line: the cut is only in the message.
    EXPECT_TRUE(geo::GeoIndex::from_tsv("A\tAA\t+0\t+0\t1,1;0,1;1,0;-1,-1\n"));
}

TEST(CountryIndexTest, SkipsUnknownCodesAndOrphanHoles) {
    auto idx = geo::GeoIndex::from_tsv(
        "Nowhere\t-99\t0\t0\t0,0;1000,0;0,1000;-1000,-1000\n"
        "Empty code\t\t0\t0\t0,0;1000,0;0,1000;-1000,-1000\n"
        "Holey\tHH\t1\t1\t0,0;1000,0;0,1000;-1000,-1000\n"
        "Holey\tHH\t2\t0\t0,0;1000,0;0,1000;-1000,-1000\n");
    ASSERT_TRUE(idx);
    // Five territories plus Holey: the rows with code -99 and with an empty code add no feature.
    ASSERT_EQ(idx->features().size(), 6u);
    const auto& h = idx->features()[5];
    EXPECT_EQ(h.code, "HH");
    // Ring number 0 is the exterior and a higher one a hole. Polygon numbers in the table need not
    // be contiguous, so number 2 ends up at index 0, with one box to match.
    ASSERT_EQ(h.polygons.size(), 1u);  // polygon 1 had only a hole, polygon 0 nothing
    EXPECT_TRUE(h.polygons[0].holes.empty());
    EXPECT_EQ(h.polygon_boxes.size(), 1u);
}

TEST(CountryIndexTest, LookupContainmentHolesNearestAndFallback) {
    const auto idx = table();
    const struct {
        const char* name;
        float lat, lon;
        const char* code;
    } cases[] = {
        {"inside the square", 1, 1, "AA"},
        {"inside the hole", 5, 5, "BB"},
        // On the hole's edge neither contains the point; both are 0 away and
        // the earlier feature wins the tie.
        {"on the hole's edge", 4, 5, "AA"},
        {"sea next to the square", -3, 5, "AA"},
        {"a '-99' entity is not a country", -19.5f, -19.5f, "AA"},
        // 0.15 degree through the antimeridian beats 0.95 degree on this side.
        {"across the antimeridian", 40.5f, -179.95f, "GG"},
        {"over the antimeridian the other way", 40.5f, 179.95f, "GG"},
        {"a Réunion rectangle point", -21.0f, 55.5f, "RE"},
    };
    // The -99 point lies inside Nowhere's square, yet Alpha answers because that row was never
    // indexed. At longitude -179.95 Gamma's edge at 179.9 is 0.15 away and Delta's at -179 is
    // 0.95; from 179.95 the distances are 0.05 and 1.05.
    for (const auto& c : cases) {
        const auto r = idx.lookup(c.lat, c.lon);
        EXPECT_EQ(r.code, c.code) << c.name;
        EXPECT_EQ(r.name, r.country) << c.name;
    }
    const auto nan = std::numeric_limits<float>::quiet_NaN();
    // A NaN coordinate has no nearest country, so the result is the placeholder and not an
    // arbitrary feature.
    const auto unknown = idx.lookup(nan, 5);
    EXPECT_EQ(unknown.code, "XX");
    EXPECT_EQ(unknown.name, "Unknown");
    EXPECT_EQ(unknown.country, "Unknown");
    // An index built without a loader gives the placeholder even for an ordinary point.
    EXPECT_EQ(geo::GeoIndex{}.lookup(1, 1).code, "XX");
}

TEST(CountryIndexTest, SharedBorderGoesToTheFirstFeature) {
    auto idx = geo::GeoIndex::from_tsv(
        "West\tWW\t0\t0\t0,0;1000,0;0,1000;-1000,0;0,-1000\n"
        "East\tEE\t0\t0\t1000,0;1000,0;0,1000;-1000,0;0,-1000\n");
    ASSERT_TRUE(idx);
    // Longitude 1 is West's right edge and East's left edge, so both are candidates and feature
    // order decides.
    EXPECT_EQ(idx->lookup(0.5f, 1.0f).code, "WW");
    EXPECT_EQ(idx->lookup(0.5f, 1.5f).code, "EE");
}

TEST(CountryIndexTest, InteriorPointsOfCountries) {
    auto idx = geo::GeoIndex::from_tsv(
        // The middle latitude (1) is a vertex latitude: the scan line moves
        // halfway to the nearest other vertex latitude (1.2).
        "Diamond\tDI\t0\t0\t100000,0;2000,1000;-2000,1000;-2000,-800;2000,-1200\n"
        // The small polygon comes first; the larger one answers. Its scan
        // line crosses a wide hole, so the answer is in the wider rim.
        "Ring\tRI\t0\t0\t110000,0;1000,0;0,1000;-1000,0;0,-1000\n"
        "Ring\tRI\t1\t0\t120000,0;10000,0;0,10000;-10000,0;0,-10000\n"
        "Ring\tRI\t1\t1\t122000,2000;7000,0;0,6000;-7000,0;0,-6000\n");
    ASSERT_TRUE(idx) << idx.error().to_string();
    const auto d = idx->resolve_country("di");
    ASSERT_TRUE(d);
    EXPECT_EQ(d->code, "DI");
    EXPECT_EQ(d->name, "Diamond");
    // The scan line lies halfway between 1 and 1.2, at 1.1. It crosses the left edge at 98 + 1/6
    // and the right edge at 101.8, and the longitude is the midpoint, about 99.983.
    EXPECT_NEAR(d->lat, 1.1, 1e-12);
    EXPECT_NEAR(d->lon, (98.0 + 0.2 / 1.2 * 1.0 + 101.8) / 2, 1e-9);
    const auto r = idx->centroid_for("", "RING");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->code, "RI");
    // Polygon 1 spans 120 to 130 with a hole from 122 to 129. At latitude 5 that leaves pieces 2
    // and 1 degrees wide; the middle of the wider one is 121.
    EXPECT_DOUBLE_EQ(r->lat, 5.0);
    EXPECT_DOUBLE_EQ(r->lon, 121.0);

    const auto sc = idx->resolve_country("SC");
    ASSERT_TRUE(sc);
    EXPECT_NEAR(sc->lat, -4.575, 1e-12);
    EXPECT_NEAR(sc->lon, 55.5, 1e-12);
    EXPECT_EQ(sc->name, "Seychelles");
    EXPECT_FALSE(idx->resolve_country(""));
    EXPECT_FALSE(idx->resolve_country("ZZ"));
    EXPECT_FALSE(idx->centroid_for("", ""));
    // The code matches Mayotte and the name matches Diamond; a feature qualifies on either, and
    // the territories precede the table rows.
    EXPECT_EQ(idx->centroid_for("yt", "Diamond")->code, "YT");  // the first match in index order
}

TEST(CountryIndexTest, CountriesOncePerCodeSortedByName) {
    auto idx = geo::GeoIndex::from_tsv(
        "Zed\tZZ\t0\t0\t0,0;1000,0;0,1000;-1000,-1000\n"
        "Annex of Zed\tZZ\t0\t0\t5000,0;1000,0;0,1000;-1000,-1000\n"
        "Bee\tBB\t0\t0\t9000,0;1000,0;0,1000;-1000,-1000\n");
    ASSERT_TRUE(idx);
    std::vector<std::pair<std::string, std::string>> got;
    // ZZ occurs twice and keeps the name of its first feature. "Annex of Zed" would otherwise head
    // the sorted list.
    for (const auto& c : idx->countries()) got.emplace_back(c.name, c.code);
    const std::vector<std::pair<std::string, std::string>> want = {
        {"Bee", "BB"},     {"Comoros", "KM"}, {"Mauritius", "MU"}, {"Mayotte", "YT"},
        {"Réunion", "RE"}, {"Seychelles", "SC"}, {"Zed", "ZZ"},
    };
    EXPECT_EQ(got, want);
}

TEST(CountryIndexTest, FromGeoJson) {
    constexpr std::string_view doc = R"({"type":"FeatureCollection","name":"x","features":[
      {"type":"Feature","properties":{"ADMIN":"Squareland","NAME":"Sq.","ISO_A2_EH":"SQ","ISO_A2":"-99"},
       "geometry":{"type":"Polygon","coordinates":[[[0,0],[10,0],[10,10],[0,10],[0,0]],[[4,4],[6,4],[6,6],[4,6],[4,4]]]}},
      {"type":"Feature","properties":{"NAME":"Isles","ISO_A2":"IS"},
       "geometry":{"type":"MultiPolygon","coordinates":[[[[20,0],[21,0],[21,1],[20,0]]],[[[22,0],[23,0],[23,1],[22,0]]]]}},
      {"type":"Feature","properties":{"ADMIN":"Disputed","ISO_A2_EH":"-99","ISO_A2":"DP"},
       "geometry":{"type":"Polygon","coordinates":[[[30,0],[31,0],[31,1],[30,0]]]}},
      {"type":"Feature","properties":{"ADMIN":7,"ISO_A2_EH":"NN"},
       "geometry":{"type":"Polygon","coordinates":[[[40,0],[41,0],[41,1],[40,0]]]}},
      {"type":"Feature","properties":{"ADMIN":"Pointy","ISO_A2_EH":"PT"},
       "geometry":{"type":"Point","coordinates":[50,0]}}
    ]})";
    auto idx = geo::GeoIndex::from_geojson(doc);
    ASSERT_TRUE(idx) << idx.error().to_string();
    // Five territories plus two of the five features. NAME and ISO_A2 stand in when ADMIN and
    // ISO_A2_EH are absent, but an ISO_A2_EH of -99 drops Disputed despite its usable ISO_A2. A
    // numeric ADMIN with no NAME and a Point geometry are dropped as well.
    ASSERT_EQ(idx->features().size(), 7u);
    EXPECT_EQ(idx->features()[5].name, "Squareland");
    EXPECT_EQ(idx->features()[5].polygons[0].holes.size(), 1u);
    EXPECT_EQ(idx->features()[6].name, "Isles");
    EXPECT_EQ(idx->features()[6].polygons.size(), 2u);
    EXPECT_EQ(idx->lookup(1, 1).code, "SQ");
    EXPECT_EQ(idx->lookup(0.2f, 20.8f).code, "IS");
    // Isles ends at longitude 23, 7.5 degrees away; Squareland ends at 10.
    EXPECT_EQ(idx->lookup(0.5f, 30.5f).code, "IS");  // a skipped feature's area goes to the nearest kept one
    EXPECT_FALSE(geo::GeoIndex::from_geojson("{not json"));
}

TEST(CountryIndexTest, MappablePoints) {
    const auto nan = std::numeric_limits<double>::quiet_NaN();
    // The limits themselves are mappable, the poles and both signs of the date line included.
    EXPECT_TRUE(geo::is_mappable(90, -180));
    EXPECT_TRUE(geo::is_mappable(-90, 180));
    EXPECT_FALSE(geo::is_mappable(90.0001, 0));
    EXPECT_FALSE(geo::is_mappable(0, 180.5));
    EXPECT_FALSE(geo::is_mappable(nan, 0));
    EXPECT_FALSE(geo::is_mappable(0, INFINITY));
    EXPECT_FALSE(geo::mappable_pair(45.0f, std::nullopt));
    EXPECT_FALSE(geo::mappable_pair(91.0f, 0.0f));
    EXPECT_FALSE(geo::mappable_pair(std::numeric_limits<float>::quiet_NaN(), 0.0f));
    const auto p = geo::mappable_pair(45.5f, -73.25f);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->first, 45.5f);
    EXPECT_EQ(p->second, -73.25f);
}
