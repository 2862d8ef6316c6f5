// Fixed facts of the compiled-in geography tables (Natural Earth countries,
// GeoNames cities, country names), checked against the real data.
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "core/places/country_names.h"
#include "core/places/bundled_tables.h"
#include "core/places/city_index.h"
#include "core/places/country_index.h"
#include "support/test_support.h"

namespace geo = quillo_core::geo;
namespace cn = quillo_core::country_names;

namespace {

// Must come first in each test: index() would otherwise load the empty tables and report that as a
// test failure instead of a missing fixture.
#define GEO_TABLES_OR_SKIP()                                                                               \
    QUILLO_NEED_FIXTURES(geo::country_polygons_10m().empty() || geo::cities15000().empty() ||             \
                                 geo::country_aliases_table().empty()                                     \
                             ? std::optional<std::string>("this build carries no geography tables: run "  \
                                                          "tools/fetch_geo_data")                        \
                             : std::nullopt)

const geo::GeoIndex& index() {
    // Loaded on first use and then shared by the tests as a constant. If loading fails, the test
    // that called first reports it and later ones work on an empty index. EXPECT_TRUE is required
    // here, since ASSERT_TRUE cannot be used in a function that returns a value.
    static const geo::GeoIndex idx = [] {
        auto r = geo::load_bundled();
        EXPECT_TRUE(r) << r.error().to_string();
        return r ? std::move(*r) : geo::GeoIndex{};
    }();
    return idx;
}

}  // namespace

TEST(BundledGeoTest, CountryOfPlaces) {
    GEO_TABLES_OR_SKIP();
    // Name and code are checked separately because they need not belong together in the obvious
    // way: Baykonur answers with its own name but with Kazakhstan's code.
    const struct {
        const char* name;
        float lat, lon;
        const char* country;
        const char* code;
    } cases[] = {
        {"Paris", 48.8566f, 2.3522f, "France", "FR"},
        {"San Marino, a hole in Italy", 43.936f, 12.447f, "San Marino", "SM"},
        {"Rome", 41.89f, 12.5f, "Italy", "IT"},
        {"Baykonur, a hole in Kazakhstan", 45.62f, 63.31f, "Baykonur Cosmodrome", "KZ"},
        {"sea off Réunion, inside its rectangle", -21.35f, 55.22f, "Réunion", "RE"},
        {"Saint-Denis de la Réunion", -20.88f, 55.45f, "Réunion", "RE"},
        {"Berlin", 52.52f, 13.405f, "Germany", "DE"},
        {"Sydney", -33.87f, 151.21f, "Australia", "AU"},
        {"Kinshasa", -4.32f, 15.31f, "Democratic Republic of the Congo", "CD"},
        {"Pristina", 42.66f, 21.16f, "Kosovo", "XK"},
        {"Lake Geneva shore, Lausanne", 46.52f, 6.63f, "Switzerland", "CH"},
        {"Bay of Biscay, nearest coast", 45.5f, -2.0f, "France", "FR"},
    };
    for (const auto& c : cases) {
        const auto r = index().lookup(c.lat, c.lon);
        EXPECT_EQ(r.code, c.code) << c.name;
        EXPECT_EQ(r.name, c.country) << c.name;
    }
    // Open sea still answers the nearest coast's country, never "XX".
    EXPECT_NE(index().lookup(0.0f, -30.0f).code, "XX");
    // A coordinate that is not a number has no nearest coast, so this is where "XX" is the right
    // answer.
    EXPECT_EQ(index().lookup(NAN, 0.0f).code, "XX");
    // Somaliland carries no code of its own: a neighbour answers.
    const auto hargeisa = index().lookup(9.56f, 44.06f).code;
    EXPECT_TRUE(hargeisa == "SO" || hargeisa == "ET") << hargeisa;
}

TEST(BundledGeoTest, SanMarinoIsCutOutOfItaly) {
    GEO_TABLES_OR_SKIP();
    // Point takes x, the longitude, first, the reverse of lookup's latitude and longitude.
    const geo::Point sm{12.447, 43.936};
    bool in_hole = false;
    for (const auto& f : index().features()) {
        if (f.code != "IT") continue;
        for (std::size_t i = 0; i < f.polygons.size(); ++i) {
            // polygon_boxes runs parallel to polygons, and a box may be absent. The box test
            // passes over Italian polygons elsewhere, such as islands, whose holes would prove
            // nothing about San Marino.
            const auto& b = f.polygon_boxes[i];
            if (b && sm.x >= b->min_lon && sm.x <= b->max_lon && sm.y >= b->min_lat && sm.y <= b->max_lat)
                in_hole = in_hole || !f.polygons[i].holes.empty();
        }
    }
    EXPECT_TRUE(in_hole);
}

TEST(BundledGeoTest, CountryListAndInteriorPoints) {
    GEO_TABLES_OR_SKIP();
    const auto list = index().countries();
    // Counted instead of searched for, so that a code listed twice fails as well as one that is
    // missing.
    int au = 0;
    for (const auto& c : list) au += c.code == "AU";
    EXPECT_EQ(au, 1);
    for (std::size_t i = 1; i < list.size(); ++i) EXPECT_LE(list[i - 1].name, list[i].name);

    const auto fr = index().resolve_country("fr");
    ASSERT_TRUE(fr);
    EXPECT_EQ(fr->name, "France");
    // These bounds enclose mainland France, so an interior point taken from an overseas territory
    // would fail.
    EXPECT_TRUE(fr->lat > 42 && fr->lat < 51.5 && fr->lon > -5 && fr->lon < 8.5) << fr->lat << "," << fr->lon;
    EXPECT_EQ(index().lookup(static_cast<float>(fr->lat), static_cast<float>(fr->lon)).code, "FR");
    EXPECT_EQ(index().resolve_country("AU")->name, "Australia");
    const auto sc = index().resolve_country("SC");
    ASSERT_TRUE(sc);
    EXPECT_NEAR(sc->lat, -4.575, 1e-9);
    EXPECT_NEAR(sc->lon, 55.5, 1e-9);
    // Every country's interior point lies in that country.
    int outside = 0;
    for (const auto& c : list) {
        const auto p = index().resolve_country(c.code);
        ASSERT_TRUE(p) << c.code;
        // lookup takes floats, so the point is rounded on the way in, by less than a metre on the
        // ground. An interior point has to lie further than that from the border.
        const auto r = index().lookup(static_cast<float>(p->lat), static_cast<float>(p->lon));
        if (r.code != c.code) {
            ++outside;
            // Recorded without stopping the loop, so one run names every country whose point falls
            // outside.
            ADD_FAILURE() << c.code << " interior point " << p->lat << "," << p->lon << " is in " << r.code;
        }
    }
    EXPECT_EQ(outside, 0);
}

TEST(BundledGeoTest, CitiesByPointAndName) {
    GEO_TABLES_OR_SKIP();
    const auto& cities = geo::CityIndex::bundled();
    // The search ignores accents and case, for the name and the country code alike, but returns
    // the stored spelling.
    const auto* se = cities.find_by_name("saint-etienne", "fr");
    ASSERT_NE(se, nullptr);
    EXPECT_EQ(se->name, "Saint-Étienne");
    EXPECT_EQ(se->country_code, "FR");
    EXPECT_NEAR(se->lat, 45.434, 0.01);

    // The last argument is the search radius in kilometres.
    const auto* near_grenoble = cities.nearest(45.19, 5.73, 40);
    ASSERT_NE(near_grenoble, nullptr);
    EXPECT_EQ(near_grenoble->name, "Grenoble");
    // At the centre of a suburb the suburb wins over the larger city 3.6 km away.
    EXPECT_EQ(cities.nearest(45.146, 5.714, 40)->name, "Échirolles");
    EXPECT_EQ(geo::city_label(cities, "France", 45.19, 5.73), "Grenoble, France");
    // No city lies within reach in the open Atlantic, so there is no label at all.
    EXPECT_EQ(geo::city_label(cities, std::nullopt, 0.0, -30.0), std::nullopt);
    EXPECT_EQ(cities.find_by_name("Paris", std::nullopt)->country_code, "FR");  // the largest Paris
    // A country code narrows the search before size matters, so the larger French Paris no longer
    // wins.
    EXPECT_EQ(cities.find_by_name("paris", "us")->country_code, "US");
}

TEST(BundledGeoTest, CountryNamesInSixLanguages) {
    GEO_TABLES_OR_SKIP();
    // Each alias must lead to the one English name, whatever its language, case or accents:
    // REUNION and a lower-case French name are found as well.
    const struct {
        const char* alias;
        const char* name;
        const char* code;
    } cases[] = {
        {"Royaume-Uni", "United Kingdom", "GB"},
        {"Deutschland", "Germany", "DE"},
        {"ALEMANIA", "Germany", "DE"},
        {"Germania", "Germany", "DE"},
        {"\u30C9\u30A4\u30C4", "Germany", "DE"},
        {"C\u00f4te d\u2019Ivoire", "Ivory Coast", "CI"},
        {"Vereinigte Staaten", "United States of America", "US"},
        {"Estados Unidos", "United States of America", "US"},
        {"Suisse", "Switzerland", "CH"},
        {"r\u00e9publique d\u00e9mocratique du congo", "Democratic Republic of the Congo", "CD"},
        {"REUNION", "Réunion", "RE"},
    };
    for (const auto& c : cases) {
        const auto r = cn::resolve_name(c.alias);
        ASSERT_TRUE(r) << c.alias;
        EXPECT_EQ(r->name, c.name) << c.alias;
        EXPECT_EQ(r->code, c.code) << c.alias;
    }
    // The canonical name of every code the country index knows is the
    // index's own name for that code, so stored names and lookups agree.
    for (const auto& c : index().countries()) {
        // With the name alone, canonical supplies the code. With a pair that is already right it
        // returns nothing, so a result there would mean that a correct stored pair is about to be
        // changed.
        const auto r = cn::canonical(c.name, std::nullopt);
        ASSERT_TRUE(r) << c.name;
        EXPECT_EQ(r->code, c.code) << c.name;
        EXPECT_EQ(r->name, c.name) << c.code;
        EXPECT_FALSE(cn::canonical(c.name, c.code)) << c.name;
    }
}
