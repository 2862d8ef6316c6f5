#include "core/trips/trip_track.h"

#include <gtest/gtest.h>

#include "tests/support/migrated_db.h"

using namespace quillo_core;
using trips::TrackPoint;

namespace {

// Degrees of latitude along one meridian for a distance, on the sphere of
// diameter 12742.0176 km (python: km / (6371.0088 * pi / 180)).
constexpr double k19km = 0.17087086910766222;
constexpr double k21km = 0.188857276382153;
constexpr double k25_4km = 0.22842737238603264;
constexpr double k700km = 6.2952425460717665;

TrackPoint at(std::string id, std::string time, double lat, std::optional<std::string> cc = std::nullopt) {
    return {std::move(id), std::move(time), std::move(cc), lat, 0.0};
}

std::vector<std::size_t> counts(const trips::Track& t) {
    std::vector<std::size_t> out;
    for (const auto& s : t.stops) out.push_back(s.count);
    return out;
}

struct TrackDb : ::testing::Test, quillo_test::MigratedDb {
    void exec(const std::string& sql) {
        auto r = c.execute(sql);
        ASSERT_TRUE(r) << sql << ": " << r.error().to_string();
    }
    trips::Trip trip(std::int64_t id) {
        auto all = trips::list(c);
        EXPECT_TRUE(all);
        if (all)
            for (auto& t : *all)
                if (t.id == id) return t;
        ADD_FAILURE() << "no trip " << id;
        return {};
    }
    std::vector<std::string> ids(std::int64_t id, std::optional<std::string> catalog = std::nullopt) {
        auto points = trips::track_points(c, trip(id), catalog, nullptr);
        EXPECT_TRUE(points) << points.error().to_string();
        std::vector<std::string> out;
        if (points)
            for (const auto& p : *points) out.push_back(p.id + "@" + p.time);
        return out;
    }
};

}  // namespace

TEST(TripTrack, PointsWithinTwentyKilometresOfTheirStopJoinIt) {
    // 19 km joins, 21 km opens a stop, and 700 km is a flight.
    auto track = trips::build_track({at("b", "2024-05-03 10:00:00", 10 + k19km, "FR"), at("a", "2024-05-03 09:00:00", 10),
                                     at("c", "2024-05-03 11:00:00", 10 + k19km / 2 + k21km + 0.0001),
                                     at("d", "2024-05-04 09:00:00", 10 + k19km / 2 + k21km + 0.0001 + k700km, "ES")});
    ASSERT_EQ(counts(track), (std::vector<std::size_t>{2, 1, 1}));
    EXPECT_EQ(track.stops[0].points, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(track.stops[0].first_time, "2024-05-03 09:00:00");
    EXPECT_EQ(track.stops[0].last_time, "2024-05-03 10:00:00");
    EXPECT_EQ(track.stops[0].country_code, "FR");  // taken from the first point that has one
    EXPECT_NEAR(track.stops[0].lat, 10 + k19km / 2, 1e-12);
    EXPECT_FALSE(track.stops[0].flight);
    EXPECT_FALSE(track.stops[1].flight);
    EXPECT_TRUE(track.stops[2].flight);
    EXPECT_EQ(track.countries, (std::vector<std::string>{"FR", "ES"}));
    EXPECT_NEAR(track.km, 21 + 700 + 0.0001 * (12742.0176 / 2) * 0.017453292519943295, 1e-6);

    // Equal times are ordered by id; the total is between the stops' means.
    auto two = trips::build_track({at("y", "2024-01-01 12:00:00", k25_4km), at("x", "2024-01-01 12:00:00", 0)});
    ASSERT_EQ(two.stops.size(), 2u);
    EXPECT_EQ(two.stops[0].first_point, "x");
    EXPECT_NEAR(two.km, 25.4, 1e-9);
    EXPECT_TRUE(trips::build_track({}).stops.empty());
}

TEST(TripTrack, StageFactsNameTheCommonestPlaceAndRankTheSpecies) {
    std::unordered_map<std::string, browse::PhotoFacts> facts;
    facts["p1"] = {{{"Vulpes vulpes", "Red fox"}, {"Parus major", std::nullopt}}, "Marsh"};
    facts["p2"] = {{{"Parus major", std::nullopt}}, "Lake"};
    facts["p3"] = {{{"Anas crecca", "Teal"}}, std::nullopt};
    const collections::SectionMap sections{{"Parus major", "bird"}};
    auto out = trips::stage_facts({"trip", "p1", "p2", "p3", "unknown"}, facts, sections);
    EXPECT_EQ(out.place, "Lake");  // one each: the smaller text
    const nlohmann::json expected = nlohmann::json::parse(R"([
        {"sci": "Parus major", "common": null, "photos": 2, "cover": "p1", "lrIds": ["p1", "p2"], "fam": "bird"},
        {"sci": "Anas crecca", "common": "Teal", "photos": 1, "cover": "p3", "lrIds": ["p3"], "fam": "aquatic"},
        {"sci": "Vulpes vulpes", "common": "Red fox", "photos": 1, "cover": "p1", "lrIds": ["p1"], "fam": "aquatic"}
    ])");
    EXPECT_EQ(out.species, expected);

    // A stop of place points only has no cover and no photos.
    trips::Stop stop{"2024-05-03 12:00:00", "2024-05-03 12:00:00", "trip", {"trip"}, std::nullopt, 1, 2, 1, false};
    auto j = trips::stop_json(stop, trips::stage_facts(stop.points, facts, sections));
    EXPECT_EQ(j["cover"], nullptr);
    EXPECT_EQ(j["lrIds"], nlohmann::json::array());
    EXPECT_EQ(j["place"], nullptr);
    EXPECT_EQ(j["photos"], 1);
}

TEST_F(TrackDb, PlacesStandInForPhotosAndPhotosTakenAwayBringTheTripsOwn) {
    exec("INSERT INTO trips (id, start_date, end_date) VALUES (1, DATE '2024-05-01', DATE '2024-05-05')");
    exec("INSERT INTO trips (id, start_date, end_date, lat, lon, country_code) VALUES "
         "(2, DATE '2024-06-01', DATE '2024-06-09', 10, 20, 'BW')");
    exec("INSERT INTO trips (id, start_date, end_date, lat, lon, parent_id) VALUES "
         "(3, DATE '2024-06-05', DATE '2024-06-09', 12, 22, 2), (4, DATE '2024-06-01', DATE '2024-06-04', 11, 21, 2), "
         "(5, DATE '2024-06-02', DATE '2024-06-03', NULL, NULL, 2)");
    // One photo without a position in trip 1's dates counts nothing here.
    exec("INSERT INTO images (lr_id, captured_at) VALUES ('nogps', TIMESTAMP '2024-05-02 10:00:00')");
    EXPECT_TRUE(ids(1).empty());
    // Stages with a place, in start order, at noon of their start.
    EXPECT_EQ(ids(2), (std::vector<std::string>{"stage:0@2024-06-01 12:00:00", "stage:1@2024-06-05 12:00:00"}));
    exec("UPDATE trips SET lat = NULL, lon = NULL WHERE parent_id = 2");
    EXPECT_EQ(ids(2), (std::vector<std::string>{"trip@2024-06-01 12:00:00"}));

    // Photos taken at home (far away, another country) bring the photos the
    // trip and its stages placed, of any date; a photo outside the dates,
    // or already placed, is no own-position photo.
    exec("INSERT INTO images (lr_id, captured_at, lat, lon, trip_id, catalog) VALUES "
         "('home', TIMESTAMP '2024-06-02 08:00:00', 48, 2, NULL, 'Main'), "
         "('before', TIMESTAMP '2024-05-31 08:00:00', 10, 20, NULL, 'Main'), "
         "('placed', TIMESTAMP '2024-06-03 08:00:00', 10.1, 20.1, 2, 'Main'), "
         "('stage', TIMESTAMP '2024-07-01 08:00:00', 11, 21, 5, 'Other'), "
         "('bad', TIMESTAMP '2024-06-03 09:00:00', 95, 20, 2, 'Main')");
    EXPECT_EQ(ids(2), (std::vector<std::string>{"home@2024-06-02 08:00:00", "placed@2024-06-03 08:00:00",
                                                "stage@2024-07-01 08:00:00"}));
    EXPECT_EQ(ids(2, "Main"), (std::vector<std::string>{"home@2024-06-02 08:00:00", "placed@2024-06-03 08:00:00"}));
    // No photo of that source: the trip's own place stands in.
    EXPECT_EQ(ids(2, "Nobody"), (std::vector<std::string>{"trip@2024-06-01 12:00:00"}));
    exec("UPDATE images SET trip_id = NULL WHERE lr_id IN ('placed', 'stage', 'bad')");
    exec("UPDATE images SET captured_at = TIMESTAMP '2024-08-01 08:00:00' WHERE lr_id IN ('placed', 'bad')");
    EXPECT_EQ(ids(2, "Main"), (std::vector<std::string>{"home@2024-06-02 08:00:00", "trip@2024-06-01 12:00:00"}));
}

TEST_F(TrackDb, AnAnchorsAccuracyWidensItsReachBeyondTwentyKilometres) {
    // The trip's place and one photo 30 km north of it (30 km = 0.26980 degrees).
    exec("INSERT INTO trips (id, start_date, end_date, lat, lon, accuracy_m, country_code) VALUES "
         "(1, DATE '2024-06-01', DATE '2024-06-09', 10, 20, 50000, 'BW')");
    exec("INSERT INTO images (lr_id, captured_at, lat, lon) VALUES "
         "('near', TIMESTAMP '2024-06-02 08:00:00', 10.2698, 20), ('placed', TIMESTAMP '2024-06-02 09:00:00', 10, 20)");
    exec("UPDATE images SET trip_id = 1 WHERE lr_id = 'placed'");
    EXPECT_EQ(ids(1), (std::vector<std::string>{"near@2024-06-02 08:00:00"}));
    exec("UPDATE trips SET accuracy_m = 5000");
    EXPECT_EQ(ids(1), (std::vector<std::string>{"near@2024-06-02 08:00:00", "placed@2024-06-02 09:00:00"}));
}
