/*
 * Feeds made-up observations, each with a day and usually a point, to detect() and checks the
 * trips it suggests. Home is the place with photos on the most days; runs of days away from it are
 * cut into legs, and legs with enough days and photos become suggestions with countries, a centre
 * and stops. without_known() then drops suggestions that known trips cover well enough. The cases
 * on runs, legs and stops start from at_home(), whose ten days outnumber the days away and so fix
 * where home is.
 */
#include "core/trips/trip_detect.h"

#include <chrono>

#include <gtest/gtest.h>

#include "core/places/country_index.h"

using namespace quillo_core;
using trip_detect::Observation;
using trips::Ymd;

namespace {

Ymd ymd(int y, unsigned m, unsigned d) { return *Ymd::make(y, m, d); }

// `n` photos on one day at one place.
void add(std::vector<Observation>& obs, Ymd date, double lat, double lon, int n = 1) {
    for (int i = 0; i < n; ++i) obs.push_back({std::pair{lat, lon}, date, false});
}

// Ten days at home, (50, -30), in March 2024.
std::vector<Observation> at_home() {
    std::vector<Observation> obs;
    for (unsigned d = 1; d <= 10; ++d) add(obs, ymd(2024, 3, d), 50, -30);
    return obs;
}

std::vector<std::string> ranges(const std::vector<trip_detect::Suggestion>& s) {
    std::vector<std::string> out;
    for (const auto& x : s) out.push_back(x.start.iso() + ".." + x.end.iso());
    return out;
}

// Two countries side by side: AA west of the meridian, BB east of it.
const geo::GeoIndex& two_countries() {
    // GeoJSON puts longitude before latitude, while the observations here are latitude first.
    // Home, at (50, -30), lies in AA.
    static const geo::GeoIndex index = *geo::GeoIndex::from_geojson(R"({"type": "FeatureCollection", "features": [
        {"type": "Feature", "properties": {"ADMIN": "Westland", "ISO_A2": "AA"},
         "geometry": {"type": "Polygon", "coordinates": [[[-60, 0], [0, 0], [0, 70], [-60, 70], [-60, 0]]]}},
        {"type": "Feature", "properties": {"ADMIN": "Eastland", "ISO_A2": "BB"},
         "geometry": {"type": "Polygon", "coordinates": [[[0, 0], [60, 0], [60, 70], [0, 70], [0, 0]]]}}]})");
    return index;
}

}  // namespace

TEST(TripDetect, DayNumbersFollowTheCalendar) {
    // python: date.toordinal() - date(1970, 1, 1).toordinal()
    struct Case {
        Ymd date;
        std::int64_t n;
    };
    // Day 0 is 1970-01-01, and earlier days are negative.
    for (const Case& c : {Case{ymd(1970, 1, 1), 0}, Case{ymd(2000, 3, 1), 11017}, Case{ymd(1900, 1, 1), -25567},
                          Case{ymd(2100, 12, 31), 47846}, Case{ymd(2024, 2, 29), 19782}}) {
        EXPECT_EQ(trip_detect::day_number(c.date), c.n) << c.date.iso();
        EXPECT_EQ(trip_detect::from_day_number(c.n), c.date) << c.n;
    }
    // Latitudes and longitudes are sorted separately. Of four values the upper middle one is
    // taken: 1, 2, 3, 4 gives 3, not 2.5.
    EXPECT_EQ(trip_detect::median({{1, 9}, {3, 7}, {2, 8}, {4, 6}}), (std::pair<double, double>{3, 8}));
}

// Every day of 1899..2101 against the standard library's day count (the
// day numbers take any date, not only those a trip may have).
TEST(TripDetect, DayNumbersAgreeWithTheStandardCalendarOverTheWholeSpan) {
    using namespace std::chrono;
    std::int64_t count = 0;
    for (sys_days d = sys_days{year{1899} / January / 1}; d <= sys_days{year{2101} / December / 31}; d += days{1}) {
        const year_month_day ymd{d};
        // Filled in field by field, so that Ymd::make has no say in which years are tested.
        Ymd mine;
        mine.year = static_cast<int>(ymd.year());
        mine.month = static_cast<unsigned>(ymd.month());
        mine.day = static_cast<unsigned>(ymd.day());
        const std::int64_t n = d.time_since_epoch().count();
        ASSERT_EQ(trip_detect::day_number(mine), n) << mine.iso();
        ASSERT_EQ(trip_detect::from_day_number(n), mine) << n;
        ++count;
    }
    // 1900 to 2100 is 201 years of 365 days plus 49 leap days, 73414 in all; 1899 and 2101 add 365
    // each.
    EXPECT_EQ(count, 73414 + 365 + 365);
}

TEST(TripDetect, HomeIsThePlaceOfMostDaysNotOfMostPhotos) {
    std::vector<Observation> obs;
    // 40 days with one photo in (10, 10); 39 days with five photos in (20, 20).
    for (std::int64_t i = 0; i < 40; ++i) add(obs, trip_detect::from_day_number(19000 + i), 10, 10);
    // 195 photos against 40, but on one day fewer, so these days are the trip.
    for (std::int64_t i = 0; i < 39; ++i) add(obs, trip_detect::from_day_number(19100 + i), 20, 20, 5);
    const auto s = trip_detect::detect(obs, {}, nullptr);
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(s[0].start, trip_detect::from_day_number(19100));
    EXPECT_EQ(s[0].photos, 195u);
    // Equal days: the smaller latitude is home, so the (20, 20) days are the trip.
    add(obs, trip_detect::from_day_number(19200), 20, 20);
    // The added day evens the count at 40 days each.
    EXPECT_EQ(trip_detect::detect(obs, {}, nullptr).front().start, trip_detect::from_day_number(19100));
    EXPECT_TRUE(trip_detect::detect({}, {}, nullptr).empty());
    // A photo without a position can't give a home to measure from.
    EXPECT_TRUE(trip_detect::detect({{std::nullopt, ymd(2024, 1, 1), false}}, {}, nullptr).empty());
}

TEST(TripDetect, RunsBreakOnLongGapsAndHomeDaysAndLegsNeedDaysAndPhotos) {
    struct Case {
        const char* what;
        std::vector<unsigned> far_days;  // of April 2024, five photos each at (40, -30)
        std::vector<unsigned> home_days;
        int photos_per_day;
        std::vector<std::string> expected;
    };
    // After the 2nd, photos on the 6th still join the run, while the 7th starts a new one. A leg
    // needs two days and ten photos; 50 photos on one day are not enough.
    const std::vector<Case> cases = {
        {"three days between", {1, 2, 6, 7}, {}, 5, {"2024-04-01..2024-04-07"}},
        {"four days between", {1, 2, 7, 8}, {}, 5, {"2024-04-01..2024-04-02", "2024-04-07..2024-04-08"}},
        {"a day at home", {1, 2, 4, 5}, {3}, 5, {"2024-04-01..2024-04-02", "2024-04-04..2024-04-05"}},
        {"nine photos", {1, 2}, {}, 4, {}},
        {"ten photos", {1, 2}, {}, 5, {"2024-04-01..2024-04-02"}},
        {"one day", {1}, {}, 50, {}},
    };
    for (const auto& c : cases) {
        auto obs = at_home();
        for (unsigned d : c.far_days) add(obs, ymd(2024, 4, d), 40, -30, c.photos_per_day);
        // The home day is appended after later days, so detect() must not rely on the order of its
        // input.
        for (unsigned d : c.home_days) add(obs, ymd(2024, 4, d), 50, -30);
        if (std::string(c.what) == "nine photos") add(obs, ymd(2024, 4, 1), 40, -30);  // 4 + 1 + 4
        EXPECT_EQ(ranges(trip_detect::detect(obs, {}, nullptr)), c.expected) << c.what;
    }
}

TEST(TripDetect, LongJumpsIntoAnotherCountryStartLegsAndHopsAttachToTheNextLeg) {
    const auto& geo = two_countries();
    // 700+ km within one country stays one leg; across the border it is two
    // one-day legs, which suggest nothing.
    auto obs = at_home();
    // Ten degrees of longitude at latitude 40 are about 850 km. The next case makes a step of the
    // same length across the border at 0, and only there is the leg cut.
    add(obs, ymd(2024, 4, 1), 40, -20, 6);
    add(obs, ymd(2024, 4, 2), 40, -10, 6);
    EXPECT_EQ(ranges(trip_detect::detect(obs, {}, &geo)), std::vector<std::string>{"2024-04-01..2024-04-02"});
    obs = at_home();
    add(obs, ymd(2024, 4, 1), 40, -5, 6);
    add(obs, ymd(2024, 4, 2), 40, 5, 6);
    EXPECT_TRUE(trip_detect::detect(obs, {}, &geo).empty());

    // Two days west, a one-day hop east, two days west again.
    obs = at_home();
    add(obs, ymd(2024, 4, 1), 40, -20, 5);
    add(obs, ymd(2024, 4, 2), 40, -20, 5);
    add(obs, ymd(2024, 4, 3), 40, 20, 5);
    add(obs, ymd(2024, 4, 4), 40, -20, 5);
    add(obs, ymd(2024, 4, 5), 40, -20, 5);
    auto plain = trip_detect::detect(obs, {}, &geo);
    EXPECT_EQ(ranges(plain), (std::vector<std::string>{"2024-04-01..2024-04-02", "2024-04-04..2024-04-05"}));
    // The hop is counted on the leg after it, but its date stays out unless flights is set. Then
    // the start moves from the 4th to the 3rd, and the hop's five photos bring the leg to 15.
    EXPECT_EQ(plain[1].flight_days, 1u);
    trip_detect::DetectParams flights;
    flights.flights = true;
    auto widened = trip_detect::detect(obs, flights, &geo);
    EXPECT_EQ(ranges(widened), (std::vector<std::string>{"2024-04-01..2024-04-02", "2024-04-03..2024-04-05"}));
    EXPECT_EQ(widened[1].photos, 15u);
}

TEST(TripDetect, CountriesByDaysTheCentreOfTheMainOneAndStopsWhereTheLegMoved) {
    const auto& geo = two_countries();
    auto obs = at_home();
    // Three days in AA about one place, then three in BB some 170 km east.
    add(obs, ymd(2024, 4, 1), 40, -1.0, 2);
    add(obs, ymd(2024, 4, 2), 40, -1.2, 2);
    add(obs, ymd(2024, 4, 3), 40, -1.1, 2);
    add(obs, ymd(2024, 4, 4), 40, 1.0, 2);
    add(obs, ymd(2024, 4, 5), 40, 1.1, 2);
    add(obs, ymd(2024, 4, 6), 40, 1.2, 2);
    const auto s = trip_detect::detect(obs, {}, &geo);
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(s[0].countries, (std::vector<std::string>{"AA", "BB"}));
    EXPECT_DOUBLE_EQ(s[0].lat, 40);
    // Only the points in AA count: the median of -1.2, -1.1 and -1.0, two of each. Taken over all
    // twelve points it would be 1.0, in BB.
    EXPECT_DOUBLE_EQ(s[0].lon, -1.1);
    EXPECT_EQ(s[0].radius_km, 10);  // 8.5 km at most, raised to 10
    EXPECT_EQ(s[0].photos, 12u);
    ASSERT_EQ(s[0].stops.size(), 2u);
    EXPECT_EQ(s[0].stops[0].start, ymd(2024, 4, 1));
    EXPECT_EQ(s[0].stops[0].end, ymd(2024, 4, 3));
    EXPECT_EQ(s[0].stops[1].start, ymd(2024, 4, 4));
    EXPECT_EQ(s[0].stops[1].end, ymd(2024, 4, 6));
    // A mean built up step by step can be off by rounding, hence the tolerance.
    EXPECT_NEAR(s[0].stops[0].lon, -1.1, 1e-12);  // the running mean of -1.0, -1.2, -1.1

    // Staying within 60 km: no stops.
    obs.resize(obs.size() - 12);
    // The twelve trip photos are gone and the home days remain. The 0.3 degrees between these two
    // days are about 26 km.
    add(obs, ymd(2024, 4, 1), 40, -1.0, 5);
    add(obs, ymd(2024, 4, 2), 40, -1.3, 5);
    EXPECT_TRUE(trip_detect::detect(obs, {}, &geo).at(0).stops.empty());
}

TEST(TripDetect, KnownRangesHalfCoveringASuggestionRemoveIt) {
    trip_detect::Suggestion s;
    s.start = ymd(2024, 5, 1);
    s.end = ymd(2024, 5, 10);
    // May 6 to 10 is five of the suggestion's ten days, and exactly half is enough to remove it.
    EXPECT_TRUE(trip_detect::without_known({s}, {{ymd(2024, 5, 6), ymd(2024, 5, 20)}}).empty());
    EXPECT_EQ(trip_detect::without_known({s}, {{ymd(2024, 5, 8), ymd(2024, 5, 30)}}).size(), 1u);
    // A short known trip inside a long suggestion covers itself whole.
    EXPECT_TRUE(trip_detect::without_known({s}, {{ymd(2024, 5, 2), ymd(2024, 5, 3)}}).empty());
    // Three shared days divided by the shorter range, 10 days against 23, give 0.3. Dividing by
    // the shorter one is also why the two-day trip above removes a suggestion of ten days.
    EXPECT_DOUBLE_EQ(trip_detect::covered_share({ymd(2024, 5, 1), ymd(2024, 5, 10)}, {ymd(2024, 5, 8), ymd(2024, 5, 30)}),
                     0.3);
}
