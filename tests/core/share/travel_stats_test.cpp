/*
 * Checks how photos and their detection boxes are summed up into ranked places, threat tallies, a
 * hotspot count and the place furthest from the top one. The fixture inserts ten photos and their
 * boxes before each of its tests, and travel_stats reads them with or without a GeoIndex, a
 * catalog and a confidence floor. The remaining tests need no such rows: they cover the distance
 * formula, the SQL that picks a place label, and the JSON of one place.
 */
#include "core/share/travel_stats.h"

#include <cmath>

#include "support/migrated_db.h"

namespace share = quillo_core::share;
namespace geo = quillo_core::geo;
using nlohmann::json;

namespace {

// The JSON is itself the format string, so its braces are doubled to come out single. The result
// later stands between single quotes in SQL, so the names must not contain one.
std::string cands(std::string_view genus, std::string_view epithet) {
    return fmt::format(R"([{{"label":"{} {}","taxonomy":{{"genus":"{}","species":"{}"}}}}])", genus, epithet, genus,
                       epithet);
}

// A square around longitude 37, latitude 0. GeoJSON writes longitude first, the reverse of the
// lat, lon order used in the rest of this test.
constexpr std::string_view kKenya = R"({"type":"FeatureCollection","features":[
  {"type":"Feature","properties":{"ADMIN":"Kenya","ISO_A2_EH":"KE"},
   "geometry":{"type":"Polygon","coordinates":[[[36,-1],[38,-1],[38,1],[36,1],[36,-1]]]}}]})";

class TravelStatsTest : public ::testing::Test, public quillo_test::MigratedDb {
protected:
    void SetUp() override {
        // Countries are spelled in differing case on purpose: p1, p2 and p10 must become one
        // France, and p8 and p9 one Austria, which takes case folding beyond ASCII. A code missing
        // on one row is supplied by another row of the group. p3 has a code but neither name nor
        // position.
        exec("INSERT INTO images (id, lr_id, catalog, lat, lon, country, country_code, location, geo_city) VALUES "
             "(1, 'p1', 'main', 48.0, 2.0, 'France', 'fr', 'Paris', NULL),"
             "(2, 'p2', 'main', 50.0, 4.0, 'france', NULL, '12.5, 3.25', 'Lille'),"
             "(10, 'p10', 'main', 49.0, 3.0, 'FRANCE', 'FR', NULL, NULL),"
             "(3, 'p3', 'main', NULL, NULL, NULL, 'ke', NULL, NULL),"
             "(4, 'p4', 'main', 10.0, 10.0, NULL, NULL, 'Somewhere', NULL),"
             "(5, 'p5', 'main', 15.0, 19.0, 'Chad', 'TD', 'N''Djamena', NULL),"
             "(6, 'p6', 'main', 41.0, 20.0, 'albania', 'AL', 'Unnamed Road', NULL),"
             "(7, 'p7', 'main', 45.0, 5.0, 'France', 'FR', 'Lyon', NULL),"
             "(8, 'p8', 'main', 47.0, 13.0, 'ÖSTERREICH', 'at', NULL, NULL),"
             "(9, 'p9', 'main', 48.0, 14.0, 'österreich', NULL, NULL, NULL)");
        int id = 0;
        // State, rarity and confidence are pasted in as SQL text, so a state brings its own quotes
        // and NULL is the bare word. Confidence is NULL unless given, and such a box passes the
        // floor of 0.5.
        auto box = [&](int image, const std::string& c, const char* state, const char* rarity, const char* conf = "NULL") {
            exec(fmt::format("INSERT INTO detections (id, image_id, candidates, state, iucn_rarity_score, rtdetr_confidence) "
                             "VALUES ({}, {}, '{}', {}, {}, {})", ++id, image, c, state, rarity, conf));
        };
        box(1, cands("Haliaeetus", "leucocephalus"), "'validated'", "0.3");
        box(1, cands("Vulpes", "vulpes"), "'rejected'", "0.5");  // rejected boxes count too
        // The same species as p1's first box with a higher score: 0.3, 0.9 and NULL across France
        // must count as one critically endangered species, not as several entries.
        box(2, cands("Haliaeetus", "leucocephalus"), "NULL", "0.9");
        box(10, cands("Haliaeetus", "leucocephalus"), "NULL", "NULL");
        box(3, cands("Panthera", "leo"), "NULL", "0.7");
        box(4, cands("Panthera", "leo"), "NULL", "0.7");
        // Without a taxonomy and with a genus label alone, this box names no species, so Chad
        // becomes no place; its location still counts as a hotspot.
        exec(R"(INSERT INTO detections (id, image_id, candidates) VALUES (50, 5, '[{"label":"Corvus sp."}]'))");
        box(6, cands("Canis", "lupus"), "NULL", "0.44");
        box(7, cands("Ursus", "arctos"), "NULL", "0.9", "0.1");  // below the floor
        box(8, cands("Ursus", "arctos"), "NULL", "0.2");
        box(9, cands("Lynx", "lynx"), "NULL", "0.2");
    }
    void exec(const std::string& sql) { ASSERT_TRUE(c.exec(sql)) << sql; }
};

TEST_F(TravelStatsTest, PlacesRankedWithPositionsAndThreatTallies) {
    auto index = geo::GeoIndex::from_geojson(kKenya);
    ASSERT_TRUE(index) << index.error().to_string();
    // The expected position comes from the index itself, so the checks below don't depend on how
    // the centroid is worked out.
    const auto ke = index->centroid_for("KE", "");
    ASSERT_TRUE(ke);
    auto stats = share::travel_stats(c, &*index, std::nullopt, 0.5f);
    ASSERT_TRUE(stats) << stats.error().to_string();
    // Two layers: the outer value is empty on an error, the inner one when no photo matches.
    ASSERT_TRUE(*stats);
    const auto& s = **stats;
    ASSERT_EQ(s.places.size(), 4u);
    // France (3 photos, 2 species) first; byte order puts "KE" before
    // "albania" and "France" before the Austrian spelling.
    const auto& fr = s.places[0];
    EXPECT_EQ(fr.name, "France");
    EXPECT_EQ(fr.cc, "FR");
    // (48 + 50 + 49) / 3 = 49. Counting p1 once per box would give 48.75.
    EXPECT_DOUBLE_EQ(fr.lat, 49.0);  // p1's two boxes add its position once
    EXPECT_DOUBLE_EQ(fr.lon, 3.0);
    EXPECT_EQ(fr.species, 2);
    // The eagle's highest score, 0.9, falls in the first band and the fox's 0.5 in the third.
    EXPECT_EQ(std::tie(fr.cr, fr.en, fr.vu), std::make_tuple(1, 0, 1));
    const auto& at = s.places[1];
    EXPECT_EQ(at.cc, "AT");
    EXPECT_TRUE(at.name == "ÖSTERREICH" || at.name == "österreich") << at.name;
    EXPECT_EQ(at.species, 2);
    EXPECT_DOUBLE_EQ(at.lat, 47.5);
    const auto& k = s.places[2];
    EXPECT_EQ(std::tie(k.name, k.country, k.cc), std::make_tuple(std::string("KE"), std::string(""), std::string("KE")));
    EXPECT_DOUBLE_EQ(k.lat, ke->lat);
    EXPECT_DOUBLE_EQ(k.lon, ke->lon);
    EXPECT_EQ(std::tie(k.species, k.cr, k.en, k.vu), std::make_tuple(1, 0, 1, 0));
    EXPECT_EQ(s.places[3].name, "albania");
    EXPECT_EQ(s.places[3].vu, 0);  // 0.44 is below every band
    // Chad has only a genus label; p4 has no country; p7's box is below the floor.
    EXPECT_EQ(s.countries, 4);
    // Paris, Lille (the coordinate pair falls back to the city), Somewhere,
    // N'Djamena; the unnamed road has no city.
    EXPECT_EQ(s.hotspots, 4);
    EXPECT_EQ(s.furthest_place, "KE");
    // python3: 12742*asin(sqrt(sin(dlat/2)**2 + cos(lat1)*cos(lat2)*sin(dlon/2)**2)) from (49, 3).
    const double lat1 = 49.0 * M_PI / 180, lat2 = ke->lat * M_PI / 180, dl = (ke->lon - 3.0) * M_PI / 180;
    const double hav = std::pow(std::sin((lat2 - lat1) / 2), 2) + std::cos(lat1) * std::cos(lat2) * std::pow(std::sin(dl / 2), 2);
    EXPECT_EQ(s.furthest_km, std::llround(12742 * std::asin(std::sqrt(hav))));
    // A bound that doesn't rest on the formula above: from 49, 3 to the middle of the square is
    // roughly 6300 km.
    EXPECT_GT(s.furthest_km, 5000);

    const json j = share::travel_json(*stats);
    // The JSON object keeps its keys sorted, so the text is the same whatever order the fields are
    // set in.
    EXPECT_EQ(j["places"][0].dump(),
              R"({"cc":"FR","country":"France","cr":1,"en":0,"lat":49.0,"lon":3.0,"name":"France","species":2,"vu":1})");
    EXPECT_EQ(j["furthest"]["place"], "KE");
}

TEST_F(TravelStatsTest, WithoutGeoIndexAndForOtherCatalogs) {
    auto stats = share::travel_stats(c, nullptr, std::nullopt, 0.5f);
    ASSERT_TRUE(stats && *stats);
    EXPECT_EQ((*stats)->places.size(), 3u);  // Kenya has no coordinates and no index to place it
    EXPECT_EQ((*stats)->countries, 3);
    // Distances start at France, the first place; Albania at 41, 20 lies further off than the
    // Austrian mean of 47.5, 13.5.
    EXPECT_EQ((*stats)->furthest_place, "albania");

    auto none = share::travel_stats(c, nullptr, std::string("other"), 0.5f);
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);
    EXPECT_EQ(share::travel_json(*none).dump(), R"({"countries":0,"furthest":null,"hotspots":0,"places":[]})");
    // At a floor of 0 p7's bear joins France.
    auto all = share::travel_stats(c, nullptr, std::string("main"), 0.0f);
    ASSERT_TRUE(all && *all);
    EXPECT_EQ((*all)->places[0].species, 3);
}

TEST_F(TravelStatsTest, SinglePlaceIsFurthestAtZero) {
    // Image 6 alone keeps a box. Its place is then both the starting point and the furthest one,
    // and its unnamed road without a city yields no label to count.
    exec("DELETE FROM detections WHERE image_id <> 6");
    auto stats = share::travel_stats(c, nullptr, std::nullopt, 0.5f);
    ASSERT_TRUE(stats && *stats);
    EXPECT_EQ((*stats)->furthest_place, "albania");
    EXPECT_EQ((*stats)->furthest_km, 0);
    EXPECT_EQ((*stats)->hotspots, 1);  // no label: the number of places
}

// Opposite points give 12742 * asin(1) = 6371 * pi = 20015.09 km. The asin argument is at its
// upper limit here, where a rounding excess would turn the result into NaN.
TEST(GreatCircle, HalfTheEquator) { EXPECT_EQ(std::llround(share::great_circle_km(0, 0, 0, 180)), 20015); }

TEST(PlaceLabelSql, Cases) {
    quillo_test::MigratedDb db;
    struct Case {
        const char* location;
        const char* city;
        std::optional<std::string> want;
    };
    // A location that reads as a coordinate pair or an unnamed road gives way to the city, or to
    // NULL without one. "1234.5, 3" has too many digits for a degree and stays a label. Blanks
    // around a real name are kept.
    const std::vector<Case> cases = {
        {"Kruger", "Skukuza", "Kruger"},
        {" Paris ", nullptr, " Paris "},
        {"  -12.5 ,  130.25 ", "Darwin", "Darwin"},
        {"12,3", nullptr, std::nullopt},
        {"1234.5, 3", nullptr, "1234.5, 3"},
        {"Unbenannte Straße", "Xanten", "Xanten"},
        {"RUE SANS NOM", nullptr, std::nullopt},
        {"", "", std::nullopt},
        {nullptr, "Lille", "Lille"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.location ? k.location : "(null)");
        // The label expression reads its columns through the alias i, so the subquery must offer
        // both under these names. The casts give a NULL parameter a type.
        auto row = db.c.query_row(fmt::format("SELECT {} FROM (SELECT ?::VARCHAR AS location, ?::VARCHAR AS geo_city) i",
                                              share::place_label_sql()),
                                  quillo_core::db::params(k.location ? quillo_core::db::Value(std::string(k.location))
                                                                     : quillo_core::db::Value{},
                                                          k.city ? quillo_core::db::Value(std::string(k.city))
                                                                 : quillo_core::db::Value{}));
        ASSERT_TRUE(row && *row);
        EXPECT_EQ((*row)->opt_str(0), k.want);
    }
}

// The place object of the travel page, written out by hand.
TEST(TravelPlaceJson, Rows) {
    struct Case {
        const char* name;
        share::TravelPlace place;
        const char* want;
    };
    const double nan = std::nan("");
    const std::vector<Case> cases = {
        {"plain", {"Paris", "France", "FR", 48.5, 2.25, 3, 1, 0, 2},
         R"({"cc":"FR","country":"France","cr":1,"en":0,"lat":48.5,"lon":2.25,"name":"Paris","species":3,"vu":2})"},
        {"no latitude", {"Nowhere", "", "", nan, -0.5, 0, 0, 0, 0},
         R"({"cc":"","country":"","cr":0,"en":0,"lat":null,"lon":-0.5,"name":"Nowhere","species":0,"vu":0})"},
    };
    for (const auto& c : cases) {
        const json got = share::travel_place_json(c.place);
        EXPECT_EQ(got.dump(), c.want) << c.name;
        // dump() writes a stored NaN as null too, so the text comparison alone can't tell whether
        // the value really is a JSON null.
        if (std::isnan(c.place.lat)) EXPECT_TRUE(got["lat"].is_null()) << c.name;
    }
}

}  // namespace
