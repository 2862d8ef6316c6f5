#include "app/places/location_edit.h"

#include <mutex>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/http/server.h"
#include "tests/app/http/test_client.h"
#include "tests/app/places/geo_fixture.h"
#include "tests/support/eventually.h"

namespace {

namespace server = quillo_tauri::server;
using nlohmann::json;

class LocationEdit : public quillo_test::PriorPassFixture {
protected:
    void SetUp() override {
        PriorPassFixture::SetUp();
        ASSERT_TRUE(state.geo_index) << "this build carries no geography tables";
        server::Router router;
        // Shared with the follow-ups, which may still run on the state's
        // pool after the test's own members are gone.
        server::register_location_route(router, state, [rec = recorder](const std::string& lr_id) {
            std::lock_guard lock(rec->mu);
            rec->lr_ids.push_back(lr_id);
        });
        server::ServerOptions opt;
        opt.port = 0;
        opt.io_threads = 2;
        opt.stop_grace = std::chrono::milliseconds(500);
        http = std::make_unique<server::HttpServer>(std::move(router), std::vector<server::Middleware>{}, opt);
        auto port = http->start();
        ASSERT_TRUE(port);
        client.emplace(*port);
    }
    std::pair<long, json> post(const std::string& lr_id, const json& body) {
        auto r = client->request("POST", "/images/" + lr_id + "/location", {"Content-Type: application/json"},
                                 body.dump());
        json parsed = json::parse(r.body, nullptr, false);
        return {r.status, parsed};
    }
    // Every location column, geo_city left out.
    std::string columns(const std::string& lr_id) {
        return text("SELECT concat_ws('|', coalesce(CAST(lat AS TEXT), '-'), coalesce(CAST(lon AS TEXT), '-'), "
                    "coalesce(location, '-'), coalesce(country, '-'), coalesce(country_code, '-'), "
                    "coalesce(CAST(location_accuracy_m AS TEXT), '-'), coalesce(CAST(location_manual AS TEXT), '-'), "
                    "coalesce(CAST(trip_id AS TEXT), '-'), coalesce(pre_trip_location, '-'), "
                    "coalesce(pre_trip_country, '-'), coalesce(pre_trip_country_code, '-')) FROM images WHERE lr_id = '" +
                    lr_id + "'")
            .value_or("?");
    }
    std::size_t write_backs(const std::string& lr_id) {
        std::lock_guard lock(recorder->mu);
        return static_cast<std::size_t>(std::count(recorder->lr_ids.begin(), recorder->lr_ids.end(), lr_id));
    }

    struct Recorder {
        std::mutex mu;
        std::vector<std::string> lr_ids;
    };
    std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
    std::unique_ptr<server::HttpServer> http;
    std::optional<quillo_test::Client> client;
};

TEST_F(LocationEdit, PointsCountriesAndRefusals) {
    image("p");
    struct Case {
        json body;
        long status;
        json expect;  // the members checked in the reply
    };
    const std::vector<Case> cases = {
        {{{"lat", 48.0}}, 400, {{"ok", false}, {"error", "country_code or lat/lon required"}}},
        {json::object(), 400, {{"error", "country_code or lat/lon required"}}},
        {{{"lat", 95.0}, {"lon", 2.0}}, 400, {{"error", "lat/lon out of range"}}},
        {{{"lat", 45.0}, {"lon", -181.0}}, 400, {{"error", "lat/lon out of range"}}},
        {{{"country_code", "zz"}}, 400, {{"error", "unknown_country"}}},
        {{{"lat", 48.85}, {"lon", 2.35}, {"accuracy_m", 0}}, 200, {{"accuracyM", 1000}, {"countryCode", "FR"}}},
        {{{"lat", 48.85}, {"lon", 2.35}, {"accuracy_m", -5}}, 200, {{"accuracyM", 1000}}},
        {{{"lat", 48.85}, {"lon", 2.35}, {"accuracy_m", 30000000}}, 200, {{"accuracyM", 1000}}},
        {{{"lat", 48.85}, {"lon", 2.35}, {"accuracy_m", 25}, {"location", "  Jardin des Plantes "}},
         200,
         {{"accuracyM", 25}, {"location", "Jardin des Plantes"}, {"country", "France"}}},
        // A point wins over a country.
        {{{"lat", -33.86}, {"lon", 151.2}, {"country_code", "fr"}}, 200, {{"countryCode", "AU"}}},
    };
    for (const auto& c : cases) {
        auto [status, reply] = post("p", c.body);
        EXPECT_EQ(status, c.status) << c.body << " -> " << reply;
        for (const auto& [k, v] : c.expect.items()) EXPECT_EQ(reply[k], v) << c.body << " -> " << reply;
        if (status == 200) {
            EXPECT_EQ(reply["ok"], true);
            EXPECT_TRUE(reply["previous"].is_object());
        }
    }

    auto [status, fr] = post("p", {{"country_code", "fr"}});
    ASSERT_EQ(status, 200) << fr;
    EXPECT_EQ(fr["location"], "France");
    EXPECT_EQ(fr["country"], "France");
    EXPECT_EQ(fr["countryCode"], "FR");
    EXPECT_EQ(fr["accuracyM"], 500000);
    // Metropolitan France, not an overseas department.
    EXPECT_GT(fr["lat"].get<double>(), 42.0);
    EXPECT_LT(fr["lat"].get<double>(), 51.5);
    EXPECT_GT(fr["lon"].get<double>(), -5.0);
    EXPECT_LT(fr["lon"].get<double>(), 8.5);
    EXPECT_EQ(columns("p").substr(columns("p").find("France")), "France|France|FR|500000|true|-|-|-|-");

    EXPECT_EQ(post("nobody", {{"lat", 1.0}, {"lon", 1.0}}).first, 404);
    EXPECT_EQ(post("nobody", {{"lat", 1.0}, {"lon", 1.0}}).second, (json{{"ok", false}, {"error", "image not found"}}));
    // A value of the wrong type never reaches the handler.
    EXPECT_EQ(post("p", {{"lat", "48"}, {"lon", 2.0}}).first, 422);
}

TEST_F(LocationEdit, PreviousSentBackAsRestoreUndoesTheChange) {
    image("trip");
    // Placed by a trip that exists, with the trip's own values, so that the
    // placement run before the verdicts' refresh leaves it as it is.
    exec("INSERT INTO trips (id, start_date, end_date, place, lat, lon, accuracy_m, country, country_code) VALUES "
         "(7, DATE '2024-05-01', DATE '2024-05-31', 'Camargue', 43.5, 5.25, 800, 'France', 'FR')");
    exec("UPDATE images SET captured_at = TIMESTAMP '2024-05-03 08:00:00', lat = 43.5, lon = 5.25, "
         "location = 'Camargue', country = 'France', country_code = 'FR', "
         "location_accuracy_m = 800, location_manual = TRUE, trip_id = 7, pre_trip_location = 'Home', "
         "pre_trip_country = 'Belgium', pre_trip_country_code = 'BE', geo_city = 'Arles' WHERE lr_id = 'trip'");
    const std::string before = columns("trip");

    auto [status, moved] = post("trip", {{"lat", -33.86}, {"lon", 151.2}});
    ASSERT_EQ(status, 200) << moved;
    EXPECT_EQ(columns("trip").substr(columns("trip").find("|true|")), "|true|-|-|-|-");
    EXPECT_FALSE(text("SELECT geo_city FROM images WHERE lr_id = 'trip'"));

    // A made-up snapshot out of range stores nothing.
    json bad = moved["previous"];
    bad["lat"] = 200.0;
    EXPECT_EQ(post("trip", {{"restore", bad}}), (std::pair<long, json>{400, {{"ok", false}, {"error", "lat/lon out of range"}}}));
    bad = moved["previous"];
    bad["accuracyM"] = 0;
    EXPECT_EQ(post("trip", {{"restore", bad}}).first, 400);
    bad = moved["previous"];
    bad.erase("manual");
    EXPECT_EQ(post("trip", {{"restore", bad}}).first, 422);

    // "clear" beside "restore": the restore is done.
    auto [st, restored] = post("trip", {{"restore", moved["previous"]}, {"clear", true}});
    ASSERT_EQ(st, 200) << restored;
    EXPECT_EQ(columns("trip"), before);
    EXPECT_EQ(restored["location"], "Camargue");
    EXPECT_EQ(restored["accuracyM"], 800);
    EXPECT_NEAR(restored["lat"].get<double>(), 43.5, 1e-6);
    EXPECT_FALSE(text("SELECT geo_city FROM images WHERE lr_id = 'trip'"));

    // Cleared, a trip-placed photo stays "manual" (its empty place was set
    // by hand); a photo placed by hand does not.
    auto [c1, cleared] = post("trip", {{"clear", true}});
    ASSERT_EQ(c1, 200);
    EXPECT_FALSE(cleared.contains("accuracyM"));
    EXPECT_EQ(cleared["lat"], nullptr);
    EXPECT_EQ(columns("trip"), "-|-|-|-|-|-|true|-|-|-|-");
    image("hand");
    ASSERT_EQ(post("hand", {{"lat", 10.0}, {"lon", 10.0}}).first, 200);
    ASSERT_EQ(post("hand", {{"clear", true}}).first, 200);
    EXPECT_EQ(columns("hand"), "-|-|-|-|-|-|false|-|-|-|-");
}

TEST_F(LocationEdit, AChangeDropsTheVerdictsJournalsAndSchedulesTheWriteBack) {
    const auto id = image("v", "48.85", "2.35", "'France'", "'FR'");
    const auto box = detection(id, Box().cands(R"([{"label":"Passer domesticus","score":0.9}])").verdict("'stale'"));
    ASSERT_EQ(post("v", {{"country_code", "au"}}).first, 200);
    EXPECT_TRUE(quillo_test::eventually([&] { return write_backs("v") == 1; }));
    EXPECT_NE(verdict(box), std::optional<std::string>("stale"));
    EXPECT_EQ(count("SELECT count(*) FROM changes WHERE lr_id = 'v' AND kind = 'location_changed'"), 1);

    // A refused edit changes nothing and schedules nothing.
    ASSERT_EQ(post("v", {{"lat", 91.0}, {"lon", 0.0}}).first, 400);
    ASSERT_EQ(post("v", {{"clear", true}}).first, 200);
    EXPECT_TRUE(quillo_test::eventually([&] { return write_backs("v") == 2; }));
    EXPECT_EQ(count("SELECT count(*) FROM changes WHERE lr_id = 'v' AND kind = 'location_changed'"), 2);
}

// The journal row is part of the change: one that cannot be written leaves
// the place as it was, so no place changes without the feed reporting it.
TEST_F(LocationEdit, AChangeAndItsJournalRowCommitTogether) {
    image("j", "48.85", "2.35", "'France'", "'FR'");
    ASSERT_EQ(post("j", {{"country_code", "au"}}).first, 200);
    // Written with the place, before the reply.
    EXPECT_EQ(count("SELECT count(*) FROM changes WHERE lr_id = 'j' AND kind = 'location_changed'"), 1);
    EXPECT_TRUE(quillo_test::eventually([&] { return write_backs("j") == 1; }));

    const std::string before = columns("j");
    exec("ALTER TABLE changes RENAME TO changes_gone");
    const std::vector<json> bodies = {
        {{"clear", true}},
        {{"lat", 10.0}, {"lon", 10.0}},
        {{"country_code", "fr"}},
    };
    for (const auto& body : bodies) {
        SCOPED_TRACE(body.dump());
        auto [status, reply] = post("j", body);
        EXPECT_EQ(status, 500) << reply;
        EXPECT_EQ(reply["ok"], false) << reply;
        EXPECT_EQ(columns("j"), before);
    }
    exec("ALTER TABLE changes_gone RENAME TO changes");
    EXPECT_EQ(write_backs("j"), 1u);
}

// A place that cannot be read is refused, never taken for an empty one: the
// reply's "previous", sent back as an undo, would erase the photo's place.
TEST_F(LocationEdit, AnUnreadablePlaceRefusesTheChangeAndWritesNothing) {
    image("p", "43.5", "5.25", "'France'", "'FR'", "'Camargue'", "800");
    // A flag that is no boolean: the place cannot be read, while every
    // update of the route still could be written.
    exec("ALTER TABLE images ALTER location_manual TYPE VARCHAR");
    exec("UPDATE images SET location_manual = 'maybe' WHERE lr_id = 'p'");
    const std::string before = columns("p");
    const std::vector<json> bodies = {
        {{"clear", true}},
        {{"lat", 10.0}, {"lon", 10.0}},
        {{"country_code", "fr"}},
        {{"restore", {{"manual", false}}}},
    };
    for (const auto& body : bodies) {
        SCOPED_TRACE(body.dump());
        auto [status, reply] = post("p", body);
        EXPECT_EQ(status, 500) << reply;
        EXPECT_EQ(reply["ok"], false);
        EXPECT_TRUE(reply["error"].is_string());
        EXPECT_FALSE(reply.contains("previous"));
        EXPECT_EQ(columns("p"), before);
    }
    EXPECT_EQ(count("SELECT count(*) FROM changes WHERE lr_id = 'p'"), 0);
    EXPECT_EQ(write_backs("p"), 0u);
}

}  // namespace
