#include "core/trips/trip_place.h"

#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/places/bundled_tables.h"
#include "tests/support/test_support.h"

using namespace quillo_core;
using trips::Precision;
using trips::TripError;

namespace {

#define GEO_TABLES_OR_SKIP()                                                                              \
    QUILLO_NEED_FIXTURES(geo::country_polygons_10m().empty() || geo::cities15000().empty() ||            \
                                 geo::country_aliases_table().empty()                                    \
                             ? std::optional<std::string>("this build carries no geography tables: run " \
                                                          "tools/fetch_geo_data")                       \
                             : std::nullopt)

const geo::GeoIndex& countries() {
    static const geo::GeoIndex idx = [] {
        auto r = geo::load_bundled();
        EXPECT_TRUE(r) << r.error().to_string();
        return r ? std::move(*r) : geo::GeoIndex{};
    }();
    return idx;
}

}  // namespace

TEST(TripPlace, Refusals) {
    GEO_TABLES_OR_SKIP();
    const auto& cities = geo::CityIndex::bundled();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        const char* name;
        const char* text;
        std::optional<double> lat, lon, radius;
        TripError want;
    } cases[] = {
        {"radius 0, before bad coordinates", "x", 91.0, 0.0, 0.0, TripError::bad_radius},
        {"radius -1", "Namibia", std::nullopt, std::nullopt, -1.0, TripError::bad_radius},
        {"radius above 20000 km", "Namibia", std::nullopt, std::nullopt, 20'000.5, TripError::bad_radius},
        {"radius not finite", "Namibia", std::nullopt, std::nullopt, inf, TripError::bad_radius},
        {"latitude 91", "", 91.0, 10.0, std::nullopt, TripError::bad_coordinates},
        {"the null point", "", 0.0, 0.0, std::nullopt, TripError::bad_coordinates},
        {"latitude alone", "", 10.0, std::nullopt, std::nullopt, TripError::bad_coordinates},
        {"longitude alone", "Namibia", std::nullopt, 10.0, std::nullopt, TripError::bad_coordinates},
        {"nothing", "   ", std::nullopt, std::nullopt, std::nullopt, TripError::missing_place},
        {"no such place", "Qwzrtplk Xyvv", std::nullopt, std::nullopt, std::nullopt, TripError::unknown_place},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = trips::resolve_place(c.text, c.lat, c.lon, c.radius, countries(), cities);
        ASSERT_FALSE(r) << r->place;
        EXPECT_EQ(trips::code(r.error()), trips::code(c.want));
    }
}

TEST(TripPlace, PointsCitiesAndCountries) {
    GEO_TABLES_OR_SKIP();
    const auto& cities = geo::CityIndex::bundled();
    const auto na = countries().resolve_country("NA");
    const auto fr = countries().resolve_country("FR");
    const geo::City* windhoek = cities.find_by_name("Windhoek", std::string_view("NA"));
    ASSERT_TRUE(na && fr && windhoek);
    struct Case {
        const char* name;
        const char* text;
        std::optional<double> lat, lon, radius;
        trips::ResolvedPlace want;
    } cases[] = {
        {"a point without text", "", -22.56, 17.08, std::nullopt,
         {na->name, -22.56, 17.08, 25'000, na->name, "NA", Precision::point}},
        {"a point with its name", " Camp ", -22.56, 17.08, 12.5,
         {"Camp", -22.56, 17.08, 12'500, na->name, "NA", Precision::point}},
        {"a country", "Namibia", std::nullopt, std::nullopt, std::nullopt,
         {na->name, na->lat, na->lon, 500'000, na->name, "NA", Precision::country}},
        {"a code", "FR", std::nullopt, std::nullopt, 12.5,
         {fr->name, fr->lat, fr->lon, 12'500, fr->name, "FR", Precision::country}},
        {"a city and its country in brackets", "Windhoek (Namibia)", std::nullopt, std::nullopt, std::nullopt,
         {"Windhoek (Namibia)", windhoek->lat, windhoek->lon, 25'000, na->name, "NA", Precision::city}},
        {"a city and its country after a comma", "Windhoek, Namibia", std::nullopt, std::nullopt, std::nullopt,
         {"Windhoek, Namibia", windhoek->lat, windhoek->lon, 25'000, na->name, "NA", Precision::city}},
        {"a town the index lacks", "Qwzrtplk, Namibia", std::nullopt, std::nullopt, std::nullopt,
         {"Qwzrtplk, Namibia", na->lat, na->lon, 500'000, na->name, "NA", Precision::country}},
        {"a city alone", "Windhoek", std::nullopt, std::nullopt, 0.0004,
         {"Windhoek", windhoek->lat, windhoek->lon, 0, na->name, "NA", Precision::city}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = trips::resolve_place(c.text, c.lat, c.lon, c.radius, countries(), cities);
        ASSERT_TRUE(r) << trips::code(r.error());
        EXPECT_EQ(r->to_json(), c.want.to_json());
    }
}

// Every country of ISO 3166-1 as Debian's iso-codes lists it: its English
// name and its code each name that country, except the few listed here,
// which the compiled country index holds under another code or not at all.
TEST(TripPlace, CountriesOfIso3166) {
    GEO_TABLES_OR_SKIP();
    const std::filesystem::path file = "/usr/share/iso-codes/json/iso_3166-1.json";
    QUILLO_NEED_FIXTURES(quillo_test::missing_fixture({file}));
    std::ifstream in(file);
    const auto all = nlohmann::json::parse(in, nullptr, false);
    ASSERT_TRUE(all.is_object() && all.contains("3166-1"));
    std::vector<std::string> by_name, by_code;
    for (const auto& c : all["3166-1"]) {
        const std::string code = c["alpha_2"], name = c.value("common_name", c["name"].get<std::string>());
        const auto named = trips::country_by_text(name, countries());
        if (!named || named->code != code) by_name.push_back(code + " " + name + " -> " + (named ? named->code : "none"));
        const auto coded = trips::country_by_text(code, countries());
        if (!coded || coded->code != code) by_code.push_back(code + " -> " + (coded ? coded->code : "none"));
    }
    // Territories the country index does not hold on their own.
    const std::vector<std::string> absent = {"BQ", "BV", "CC", "CX", "GP", "GF", "MQ", "SJ", "TK", "VA"};
    std::vector<std::string> want_code;
    for (const auto& code : absent) want_code.push_back(code + " -> none");
    EXPECT_EQ(by_code, want_code);
    // Beside those, the ISO forms "Name, qualifier" that no table spells,
    // and "Congo", which names two countries.
    EXPECT_EQ(by_name, (std::vector<std::string>{
                           "BQ Bonaire, Sint Eustatius and Saba -> none", "BV Bouvet Island -> none",
                           "CC Cocos (Keeling) Islands -> none", "CD Congo, The Democratic Republic of the -> none",
                           "CG Congo -> none", "CX Christmas Island -> none", "GP Guadeloupe -> none",
                           "GF French Guiana -> none", "MQ Martinique -> none", "PS Palestine, State of -> none",
                           "SH Saint Helena, Ascension and Tristan da Cunha -> none",
                           "SJ Svalbard and Jan Mayen -> none", "TK Tokelau -> none",
                           "VA Holy See (Vatican City State) -> none"}))
        << all["3166-1"].size() << " countries";
}
