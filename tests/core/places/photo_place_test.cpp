/*
 * Checks how prior_place turns the place facts stored with a photo into one point with an accuracy
 * in metres and a precision, and pins the SQL texts that fetch and filter those facts. The first
 * test takes its expected country and city points from the same bundled tables that it hands to
 * the code under test, so a change of tables does not break it. It therefore needs the geography
 * tables, while the SQL test runs without them.
 */
#include "core/places/photo_place.h"

#include <gtest/gtest.h>

#include "core/places/bundled_tables.h"
#include "core/places/city_index.h"
#include "core/places/country_index.h"
#include "tests/support/migrated_db.h"
#include "tests/support/test_support.h"

using namespace quillo_core;
namespace pp = quillo_core::photo_place;

namespace {

// One empty table out of the three is enough to give a reason; nullopt lets the test go on. Use it
// before countries(), whose load reports a test failure when it cannot succeed.
#define GEO_TABLES_OR_SKIP()                                                                              \
    QUILLO_NEED_FIXTURES(geo::country_polygons_10m().empty() || geo::cities15000().empty() ||            \
                                 geo::country_aliases_table().empty()                                    \
                             ? std::optional<std::string>("this build carries no geography tables: run " \
                                                          "tools/fetch_geo_data")                       \
                             : std::nullopt)

// The index is loaded on the first call and shared afterwards. A failed load is recorded as a test
// failure and leaves a default-constructed index, so the error result is not dereferenced.
const geo::GeoIndex& countries() {
    static const geo::GeoIndex idx = [] {
        auto r = geo::load_bundled();
        EXPECT_TRUE(r) << r.error().to_string();
        return r ? std::move(*r) : geo::GeoIndex{};
    }();
    return idx;
}

// A null pointer becomes an absent value, while " " stays present but blank, so the cases can tell
// the two apart. The accuracy is left unset.
pp::PlaceFacts facts(std::optional<double> lat, std::optional<double> lon, const char* code, const char* country,
                     const char* location) {
    auto opt = [](const char* s) { return s ? std::optional<std::string>(s) : std::nullopt; };
    return {lat, lon, std::nullopt, opt(code), opt(country), opt(location)};
}

}  // namespace

TEST(PhotoPlace, PriorPlaceAndItsPrecision) {
    GEO_TABLES_OR_SKIP();
    const auto& cities = geo::CityIndex::bundled();
    const auto fr = countries().resolve_country("FR");
    const auto de = countries().resolve_country("DE");
    const auto na = countries().resolve_country("NA");
    const geo::City* windhoek = cities.find_by_name("Windhoek", std::string_view("NA"));
    // The table below dereferences all four, so a missing one has to stop the test here.
    ASSERT_TRUE(fr && de && na && windhoek);
    using P = pp::Precision;
    struct Want {
        double lat, lon;
        std::optional<std::int64_t> accuracy;
        P precision;
    };
    // A point at (0, 0) counts as no point, so the country decides. A country name beats the code:
    // "FR" with "Deutschland" gives Germany. A city counts only inside its country: Windhoek with
    // "FR" falls back to France at 500 km, with "NA" it gives the city at 25 km. A longitude
    // alone, or a city with a blank country, gives nothing.
    struct Case {
        const char* name;
        pp::PlaceFacts facts;
        std::optional<Want> want;
    } cases[] = {
        {"own point", {48.5, 2.25, 12, "DE", "Germany", "Berlin"}, Want{48.5, 2.25, 12, P::point}},
        {"null point and a country", facts(0, 0, nullptr, "France", nullptr), Want{fr->lat, fr->lon, 500'000, P::country}},
        {"a code in lower case", facts(std::nullopt, std::nullopt, " fr ", nullptr, nullptr),
         Want{fr->lat, fr->lon, 500'000, P::country}},
        {"the name's code wins", facts(std::nullopt, std::nullopt, "FR", "Deutschland", nullptr),
         Want{de->lat, de->lon, 500'000, P::country}},
        {"a known city", facts(std::nullopt, std::nullopt, "NA", nullptr, "Windhoek"),
         Want{windhoek->lat, windhoek->lon, 25'000, P::city}},
        {"an unknown city", facts(std::nullopt, std::nullopt, "NA", nullptr, "Nowhere Creek"),
         Want{na->lat, na->lon, 500'000, P::country}},
        {"a city of another country", facts(std::nullopt, std::nullopt, "FR", nullptr, "Windhoek"),
         Want{fr->lat, fr->lon, 500'000, P::country}},
        {"an unknown code", facts(std::nullopt, std::nullopt, "QQ", nullptr, nullptr), std::nullopt},
        {"nothing", facts(std::nullopt, 2.0, " ", " ", "Windhoek"), std::nullopt},
        {"latitude out of range", facts(91, 2.0, nullptr, nullptr, nullptr), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto got = pp::prior_place(c.facts, &countries(), cities);
        // Must be fatal: the comparisons below dereference both sides.
        ASSERT_EQ(got.has_value(), c.want.has_value());
        if (!got) continue;
        EXPECT_DOUBLE_EQ(got->lat, c.want->lat);
        EXPECT_DOUBLE_EQ(got->lon, c.want->lon);
        EXPECT_EQ(got->accuracy_m, c.want->accuracy);
        EXPECT_EQ(got->precision, c.want->precision);
    }
    // Without the country index only a photo's own point counts.
    EXPECT_FALSE(pp::prior_place(facts(std::nullopt, std::nullopt, "FR", "France", nullptr), nullptr, cities));
    EXPECT_TRUE(pp::prior_place(facts(1, 2, nullptr, nullptr, nullptr), nullptr, cities));
}

TEST(PhotoPlace, SqlTextsAndPrecisionNames) {
    // The columns come in the order in which PlaceFacts is filled above: point, accuracy, code,
    // country, location. The prefix goes before each of them.
    EXPECT_EQ(pp::prior_place_columns("i."), "i.lat, i.lon, i.location_accuracy_m, i.country_code, i.country, i.location");
    EXPECT_EQ(pp::prior_place_columns(""), "lat, lon, location_accuracy_m, country_code, country, location");
    // Location alone does not qualify, like the "nothing" case above. The filter is coarser than
    // prior_place: the code "QQ" passes here but yields no place there.
    EXPECT_EQ(pp::has_prior_place_sql("i."),
              "((i.lat IS NOT NULL AND i.lon IS NOT NULL) OR nullif(trim(i.country_code), '') IS NOT NULL OR "
              "nullif(trim(i.country), '') IS NOT NULL)");
    EXPECT_EQ(pp::has_prior_place_sql(""),
              "((lat IS NOT NULL AND lon IS NOT NULL) OR nullif(trim(country_code), '') IS NOT NULL OR "
              "nullif(trim(country), '') IS NOT NULL)");
    EXPECT_EQ(pp::precision_name(pp::Precision::point), "point");
    EXPECT_EQ(pp::precision_name(pp::Precision::city), "city");
    EXPECT_EQ(pp::precision_name(pp::Precision::country), "country");
}
