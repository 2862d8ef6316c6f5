#include "core/places/city_index.h"

#include <cmath>
#include <limits>
#include <numbers>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace geo = quillo_core::geo;

namespace {

// Degrees of latitude for a distance along a meridian on the 6371 km sphere.
double north_deg(double km) { return km / (6371.0 * std::numbers::pi / 180.0); }

std::string row(std::string_view name, double lat, double lon, std::string_view cc, std::string_view pop) {
    return fmt::format("{}\t{:.6f}\t{:.6f}\t{}\t{}\n", name, lat, lon, cc, pop);
}

}  // namespace

TEST(CityIndexTest, PopulationWeightedNearest) {
    // A city of 2,000,000 10 km north; a town of 20,000 1 km (then 3 km) south:
    // scores 12/37.6 = 0.32 against 3/11.9 = 0.25 (then 5/11.9 = 0.42).
    const struct {
        double town_km;
        const char* winner;
    } cases[] = {{1, "Town"}, {3, "City"}};
    for (const auto& c : cases) {
        const auto idx = geo::CityIndex::from_tsv(row("City", 45 + north_deg(10), 5, "FR", "2000000") +
                                                  row("Town", 45 - north_deg(c.town_km), 5, "FR", "20000"));
        const auto* best = idx.nearest(45, 5, 40);
        ASSERT_NE(best, nullptr);
        EXPECT_EQ(best->name, c.winner) << c.town_km;
    }
}

TEST(CityIndexTest, LabelsWithinFortyKilometres) {
    const auto idx = geo::CityIndex::from_tsv(row("Arles", 43.6767, 4.6278, "FR", "53000"));
    const struct {
        const char* name;
        double km;
        std::optional<std::string_view> country;
        std::optional<std::string> label;
    } cases[] = {
        {"bare name without a country", 35, std::nullopt, "Arles"},
        {"blank country", 35, "  ", "Arles"},
        {"with the country, trimmed", 35, " France ", "Arles, France"},
        {"45 km away", 45, "France", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(geo::city_label(idx, c.country, 43.6767 - north_deg(c.km), 4.6278), c.label) << c.name;
}

TEST(CityIndexTest, SearchWrapsTheAntimeridianAndWidensNearThePole) {
    const auto idx = geo::CityIndex::from_tsv(row("Eastmost", 60.0, -179.8, "RU", "20000") +
                                              row("Polar", 89.5, 35.0, "XX", "20000"));
    const auto* east = idx.nearest(60.0, 179.8, 40);  // 0.4 degree = 22 km at 60 N
    ASSERT_NE(east, nullptr);
    EXPECT_EQ(east->name, "Eastmost");
    // At 89.5 N a degree of longitude is under 1 km: 35 columns away is 33 km.
    const auto* polar = idx.nearest(89.5, 0.0, 40);
    ASSERT_NE(polar, nullptr);
    EXPECT_EQ(polar->name, "Polar");
}

// A radius wider than a degree of latitude reaches cities two or more rows
// of cells away, and a cap at high latitude spans more columns than the
// linear estimate gives; both are found, and one just beyond the radius
// is not.
TEST(CityIndexTest, AWideRadiusReachesEveryCellItCovers) {
    const struct {
        const char* name;
        double lat, lon, city_lat, city_lon, radius;
        bool found;
    } cases[] = {
        {"two rows south", -14.06, -38.26, -14.06 + north_deg(120), -38.26, 150, true},
        {"three rows north", 10.5, 20.5, 10.5 - north_deg(290), 20.5, 300, true},
        {"just beyond the radius", 10.5, 20.5, 10.5 - north_deg(301), 20.5, 300, false},
        {"across the antimeridian, two rows", 51.2, 179.9, 51.2 + north_deg(140), -179.9, 150, true},
        // 399.8 km away, 21.17 degrees east: past the 21 columns that
        // 400 / (cos 80 x 111.32) gives.
        {"the widest part of a cap at 80 N", 80.0, 10.99, 80.66328, 32.16, 400, true},
    };
    for (const auto& c : cases) {
        const auto idx = geo::CityIndex::from_tsv(row("Far", c.city_lat, c.city_lon, "XX", "20000"));
        EXPECT_EQ(idx.nearest(c.lat, c.lon, c.radius) != nullptr, c.found) << c.name;
    }
}

TEST(CityIndexTest, InvalidPointsFindNothing) {
    const auto idx = geo::CityIndex::from_tsv(row("Null Island", 0, 0, "XX", "20000"));
    const double nan = std::numeric_limits<double>::quiet_NaN();
    EXPECT_EQ(idx.nearest(nan, 0, 40), nullptr);
    EXPECT_EQ(idx.nearest(0, INFINITY, 40), nullptr);
    EXPECT_EQ(idx.nearest(90.5, 0, 40), nullptr);
    EXPECT_EQ(idx.nearest(0, -180.5, 40), nullptr);
    EXPECT_NE(idx.nearest(0.1, 0.1, 40), nullptr);
}

TEST(CityIndexTest, ReadsRowsAndSkipsBadOnes) {
    const auto idx = geo::CityIndex::from_tsv(
        "# comment\n"
        "Good\t10.5\t20.5\tAA\t+15000\textra\r\n"
        "BadLat\tx\t20.5\tAA\t15000\n"
        "NoPop\t10.6\t20.6\tAA\n"
        "NegPop\t10.7\t20.7\tAA\t-5\n"
        "Short\t10.8\t20.8\n"
        "Far\t1e300\t-1e300\tAA\t1\n"
        "\n");
    EXPECT_EQ(idx.size(), 4u);  // the far-off row is kept, in a cell no search reaches
    const auto* good = idx.find_by_name("good", std::nullopt);
    ASSERT_NE(good, nullptr);
    EXPECT_EQ(good->population, 15000u);
    EXPECT_EQ(good->country_code, "AA");
    EXPECT_FALSE(good->section);
    EXPECT_EQ(idx.find_by_name("NoPop", std::nullopt)->population, 0u);
    EXPECT_EQ(idx.find_by_name("NegPop", std::nullopt)->population, 0u);
    EXPECT_EQ(idx.find_by_name("BadLat", std::nullopt), nullptr);
}

TEST(CityIndexTest, FindByFoldedNameAndCountry) {
    const auto idx = geo::CityIndex::from_tsv(row("Saint-Étienne", 45.43, 4.39, "FR", "171000") +
                                              row("Valencia", 39.47, -0.38, "ES", "800000") +
                                              row("Valencia", 10.16, -68.0, "VE", "1400000"));
    const auto* se = idx.find_by_name("  SAINT-ETIENNE ", "fr");
    ASSERT_NE(se, nullptr);
    EXPECT_EQ(se->name, "Saint-Étienne");
    EXPECT_EQ(idx.find_by_name("valencia", std::nullopt)->country_code, "VE");
    EXPECT_EQ(idx.find_by_name("Valencia", "es")->country_code, "ES");
    EXPECT_EQ(idx.find_by_name("Valencia", "FR"), nullptr);
    EXPECT_EQ(idx.find_by_name("   ", std::nullopt), nullptr);
    EXPECT_EQ(idx.find_by_name("Lyon", std::nullopt), nullptr);
}
