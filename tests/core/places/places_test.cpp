// Picking the place that names a point, and the labels deduced for it.
#include "core/places/places.h"

#include <cmath>

#include <gtest/gtest.h>

namespace {

using namespace quillo_core::geo;

// A place `km` north (negative: south) of the test point (45, 5), along the
// meridian, so distances are exact.
City at_km(const char* name, double km, std::uint32_t population, bool section = false) {
    // On a sphere of radius 6371 km one kilometre is about 0.008993 degrees of latitude, so 20 km
    // moves the place by about 0.18 degrees.
    constexpr double kDegPerKm = 180.0 / M_PI / 6371.0;
    return City{name, "FR", 45.0 + km * kDegPerKm, 5.0, population, section};
}

TEST(PickPlace, Table) {
    struct Case {
        const char* name;
        std::vector<City> places;
        const char* want;  // nullptr: none
    };
    // The rows fix how distance, size and list order weigh against each other. Among close
    // villages size does not matter: "Near" with 10 people at 1.5 km beats 5000 people at 2 km,
    // and on a tie the list order decides. Reach depends on size: 5000 people at 20 km are not
    // named, 50,000 at 30 km are, and at 41 km even 5 million are not.
    for (const Case& c : std::vector<Case>{
             {"a village close by beats a city 20 km away",
              {at_km("City", 20, 300'000), at_km("Village", 2, 800)}, "Village"},
             {"inside a big city its district does not win by proximity",
              {at_km("District", 1, 30'000), at_km("Metropolis", 5, 2'000'000)}, "Metropolis"},
             {"a section is only a last resort", {at_km("Section", 1, 500, true)}, "Section"},
             {"a section never wins by proximity",
              {at_km("Section", 1, 500, true), at_km("Town", 12, 20'000)}, "Town"},
             {"an unpopulated place never wins by proximity",
              {at_km("Hamlet", 1, 0), at_km("Town", 10, 20'000)}, "Town"},
             {"the nearer of two close villages; the earlier on a tie",
              {at_km("North", 2, 900), at_km("South", -2, 5000), at_km("Near", 1.5, 10)}, "Near"},
             {"equal distance: the earlier", {at_km("North", 2, 900), at_km("South", -2, 5000)}, "North"},
             {"small places beyond 15 km are not named", {at_km("Far village", 20, 5000)}, nullptr},
             {"large places up to 40 km are", {at_km("Far village", 20, 5000), at_km("Far town", 30, 50'000)},
              "Far town"},
             {"nothing within 40 km", {at_km("Too far", 41, 5'000'000)}, nullptr},
             {"no candidates", {}, nullptr},
         }) {
        const City* got = pick_place(c.places, 45.0, 5.0);
        if (!c.want) {
            EXPECT_EQ(got, nullptr) << c.name;
        } else {
            // Fatal, since the name is read through the pointer next.
            ASSERT_NE(got, nullptr) << c.name;
            EXPECT_EQ(got->name, c.want) << c.name;
        }
    }
    std::vector<City> one = {at_km("Village", 1, 800)};
    // A query point that is not on the globe gets no name, even with a candidate in the list: NaN,
    // a latitude above 90, a longitude below -180.
    EXPECT_EQ(pick_place(one, NAN, 5.0), nullptr);
    EXPECT_EQ(pick_place(one, 91.0, 5.0), nullptr);
    EXPECT_EQ(pick_place(one, 45.0, -180.5), nullptr);
}

TEST(PlaceLabels, Table) {
    City arles{"Arles", "FR", 43.68, 4.63, 50'000, false};
    // The country is trimmed before it is joined; a blank one counts as absent, so no stray comma
    // is left after the name.
    EXPECT_EQ(place_label(arles, std::string_view(" France ")), "Arles, France");
    EXPECT_EQ(place_label(arles, std::string_view("  ")), "Arles");
    EXPECT_EQ(place_label(arles, std::nullopt), "Arles");

    using T = std::tuple<std::optional<std::string>, std::optional<std::string>, std::optional<std::string>>;
    // The given name is trimmed and replaces only the first of the three values; the country and
    // its code stay those of the look-up.
    EXPECT_EQ(label_and_country_for_point({"France", "France", "FR"}, std::string_view(" Camargue ")),
              (T{"Camargue", "France", "FR"}));
    EXPECT_EQ(label_and_country_for_point({"France", "France", "FR"}, std::string_view(" ")),
              (T{"France", "France", "FR"}));
    // The code "XX" is dropped while the text "Unknown" is kept.
    EXPECT_EQ(label_and_country_for_point({"Unknown", "Unknown", "XX"}, std::nullopt),
              (T{"Unknown", "Unknown", std::nullopt}));
    // Empty strings come back as absent values, not as empty labels.
    EXPECT_EQ(label_and_country_for_point({"", "", ""}, std::nullopt), (T{std::nullopt, std::nullopt, std::nullopt}));
}

}  // namespace
