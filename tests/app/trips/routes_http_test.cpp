// The trips routes over HTTP on a server state of their own, and the
// placement passes the geographic loop runs.
#include <atomic>
#include <future>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/runtime/events.h"
#include "app/trips/routes.h"
#include "core/migrations/settings.h"
#include "core/places/bundled_tables.h"
#include "tests/app/classify/classify_support.h"
#include "tests/app/http/test_client.h"
#include "tests/app/http/test_server.h"
#include "tests/support/box_rows.h"

using nlohmann::json;
namespace srv = quillo_tauri::server;
namespace qt = quillo_core::trips;

namespace {

#define GEO_TABLES_OR_SKIP()                                                                               \
    QUILLO_NEED_FIXTURES(quillo_core::geo::country_polygons_10m().empty() ||                              \
                                 quillo_core::geo::cities15000().empty()                                  \
                             ? std::optional<std::string>("this build carries no geography tables: run "  \
                                                          "tools/fetch_geo_data")                        \
                             : std::nullopt)

struct TripRoutes : ::testing::Test, quillo_test::StateFixture {
    quillo_test::TestServer served = quillo_test::serve_routes(state);
    quillo_test::Client client{served.port};

    void SetUp() override {
        // Photos of 2024-05-03 without a position, one with its own, one of another day.
        exec("INSERT INTO images (lr_id, captured_at, lat, lon, location, country, country_code) VALUES "
             "('a', TIMESTAMP '2024-05-03 08:00:00', NULL, NULL, 'Camp', 'Botswana', 'BW'), "
             "('b', TIMESTAMP '2024-05-03 18:00:00', NULL, NULL, NULL, NULL, NULL), "
             "('gps', TIMESTAMP '2024-05-03 09:00:00', 10.5, 20.5, NULL, NULL, NULL), "
             "('later', TIMESTAMP '2024-06-01 09:00:00', NULL, NULL, NULL, NULL, NULL)");
    }
    quillo_test::Reply send(const std::string& method, const std::string& path, const std::string& body = "") {
        return client.request(method, path, {"Content-Type: application/json"}, body);
    }
    json ok(const quillo_test::Reply& r) {
        EXPECT_EQ(r.status, 200) << r.body;
        return json::parse(r.body, nullptr, false);
    }
    std::string place_of(const std::string& lr_id) {
        auto r = rows("SELECT CAST(COLUMNS(*) AS VARCHAR) FROM (SELECT trip_id IS NOT NULL, location, country, "
                      "country_code, location_manual FROM images WHERE lr_id = '" + lr_id + "')");
        if (r.empty()) return "<none>";
        std::string out;
        for (std::size_t i = 0; i < r[0].size(); ++i) out += (i ? "|" : "") + r[0].opt_str(i).value_or("NULL");
        return out;
    }
};

// The kinds of the events sent so far, with the ids of the geo-verdicts.
std::vector<std::string> drain(srv::EventReceiver& rx) {
    std::vector<std::string> out;
    for (auto got = rx.try_recv(); got.status == srv::Received::Status::Event; got = rx.try_recv()) {
        if (std::holds_alternative<srv::UIEvent::DataChanged>(got.event->value)) out.push_back("data-changed");
        if (auto* g = std::get_if<srv::UIEvent::GeoVerdicts>(&got.event->value)) {
            auto ids = g->lr_ids;
            std::sort(ids.begin(), ids.end());
            out.push_back("geo-verdicts:" + fmt::format("{}", fmt::join(ids, ",")));
        }
    }
    return out;
}

}  // namespace

TEST_F(TripRoutes, ATripPlacesItsDaysPhotosAndGivesThemBack) {
    GEO_TABLES_OR_SKIP();
    auto rx = state.events->subscribe();
    const json created = ok(send("POST", "/trips", R"({"start": "2024-05-03", "place": "Windhoek, Namibia"})"));
    ASSERT_EQ(created["ok"], true);
    EXPECT_EQ(created["moved"], 2);
    const auto id = created["id"].get<std::int64_t>();
    EXPECT_EQ(place_of("a"), "true|Windhoek, Namibia|Namibia|NA|true");
    EXPECT_EQ(place_of("gps"), "false|NULL|NULL|NULL|false");
    EXPECT_EQ(drain(rx), (std::vector<std::string>{"data-changed", "geo-verdicts:a,b"}));

    auto listed = client.get("/trips");
    ASSERT_EQ(listed.status, 200);
    const json list = json::parse(listed.body);
    EXPECT_EQ(list["placed"], 2);
    ASSERT_EQ(list["trips"].size(), 1u);
    EXPECT_EQ(list["trips"][0]["end"], "2024-05-03");  // no end: a one-day trip
    EXPECT_EQ(list["trips"][0]["placed"], 2);
    // The trip keeps its thirteen keys in their order.
    const std::string body = listed.body;
    std::size_t at = 0;
    for (const char* k : {"\"id\"", "\"start\"", "\"end\"", "\"name\"", "\"place\"", "\"lat\"", "\"lon\"",
                          "\"accuracyM\"", "\"country\"", "\"countryCode\"", "\"placed\"", "\"overlaps\"",
                          "\"parentId\""}) {
        const auto next = body.find(k, at);
        ASSERT_NE(next, std::string::npos) << k;
        at = next;
    }

    // Dates only: the place goes and the photos get theirs back.
    const json updated = ok(send("PUT", fmt::format("/trips/{}", id), R"({"start": "2024-05-01", "end": "2024-05-04"})"));
    EXPECT_EQ(updated["moved"], 2);
    EXPECT_EQ(place_of("a"), "false|Camp|Botswana|BW|false");
    // A change that moves nothing announces nothing.
    drain(rx);
    EXPECT_EQ(ok(send("PUT", fmt::format("/trips/{}", id), R"({"start": "2024-05-01", "end": "2024-05-05"})"))["moved"],
              0);
    EXPECT_EQ(drain(rx), std::vector<std::string>{});

    ok(send("PUT", fmt::format("/trips/{}", id), R"({"start": "03/05/2024", "place": "Namibia"})"));
    EXPECT_EQ(place_of("b"), "true|NULL|Namibia|NA|true");  // the place is only the country
    const json removed = ok(send("DELETE", fmt::format("/trips/{}", id)));
    EXPECT_EQ(removed["moved"], 2);
    EXPECT_EQ(place_of("a"), "false|Camp|Botswana|BW|false");
    auto again = send("DELETE", fmt::format("/trips/{}", id));
    EXPECT_EQ(again.status, 404);
    EXPECT_EQ(json::parse(again.body), json::parse(R"({"ok": false, "error": "not_found"})"));
}

TEST_F(TripRoutes, RefusalsStoreNothing) {
    GEO_TABLES_OR_SKIP();
    const json parent = ok(send("POST", "/trips", R"({"start": "2024-05-03", "end": "2024-05-21", "name": "Gabon"})"));
    const auto pid = parent["id"].get<std::int64_t>();
    const json stage =
        ok(send("POST", "/trips", fmt::format(R"({{"start": "2024-05-05", "end": "2024-05-06", "parentId": {}}})", pid)));
    const auto sid = stage["id"].get<std::int64_t>();
    struct Case {
        const char* name;
        std::string method, path, body;
        unsigned status;
        std::string error;
    } cases[] = {
        {"end before start", "POST", "/trips", R"({"start": "2024-05-03", "end": "2024-05-01"})", 400,
         "end_before_start"},
        {"start not a date", "POST", "/trips", R"({"start": "soon"})", 400, "bad_start"},
        {"end not a date", "POST", "/trips", R"({"start": "2024-05-03", "end": "later"})", 400, "bad_end"},
        {"unknown place", "POST", "/trips", R"({"start": "2024-05-03", "place": "Qwzrtplk Xyvv"})", 400,
         "unknown_place"},
        {"a stage outside its trip", "POST", "/trips",
         fmt::format(R"({{"start": "2024-05-01", "end": "2024-05-06", "parentId": {}}})", pid), 400,
         "stage_outside_trip"},
        {"a stage under a stage", "POST", "/trips",
         fmt::format(R"({{"start": "2024-05-05", "end": "2024-05-06", "parentId": {}}})", sid), 400, "unknown_trip"},
        {"a stage moved out of its trip", "PUT", fmt::format("/trips/{}", sid),
         R"({"start": "2024-05-20", "end": "2024-05-22"})", 400, "stage_outside_trip"},
        {"a trip moved off its stage", "PUT", fmt::format("/trips/{}", pid),
         R"({"start": "2024-05-06", "end": "2024-05-21"})", 400, "stage_outside_trip"},
        {"update of a missing trip", "PUT", "/trips/999999", R"({"start": "2024-05-03"})", 404, "not_found"},
        {"resolve nothing", "POST", "/trips/resolve", "{}", 400, "missing_place"},
        {"resolve a longitude alone", "POST", "/trips/resolve", R"({"lon": 16.5})", 400, "bad_coordinates"},
    };
    const auto before = rows("SELECT CAST(list(id || ':' || start_date || ':' || end_date || ':' || "
                             "COALESCE(parent_id, 0) ORDER BY id) AS VARCHAR) FROM trips")[0].str(0);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = send(c.method, c.path, c.body);
        EXPECT_EQ(r.status, c.status) << r.body;
        EXPECT_EQ(json::parse(r.body, nullptr, false), json({{"ok", false}, {"error", c.error}}));
        EXPECT_EQ(rows("SELECT CAST(list(id || ':' || start_date || ':' || end_date || ':' || "
                       "COALESCE(parent_id, 0) ORDER BY id) AS VARCHAR) FROM trips")[0].str(0),
                  before);
    }
    // An update keeps the stage's parent whatever the body says.
    ok(send("PUT", fmt::format("/trips/{}", sid), R"({"start": "2024-05-05", "parentId": null})"));
    EXPECT_EQ(rows(fmt::format("SELECT parent_id FROM trips WHERE id = {}", sid))[0].i64(0), pid);
    // Resolving stores nothing and keeps the place's keys in order.
    auto resolved = send("POST", "/trips/resolve", R"({"place": "Namibia", "radiusKm": 12.5})");
    ASSERT_EQ(resolved.status, 200) << resolved.body;
    EXPECT_NE(resolved.body.find(R"("accuracyM":12500,"country":)"), std::string::npos) << resolved.body;
    EXPECT_NE(resolved.body.find(R"("precision":"country"})"), std::string::npos) << resolved.body;
}

TEST(TripRoutesWithoutCountries, APlaceCannotBeResolved) {
    quillo_test::StateFixture f;
    f.state.geo_index.reset();
    auto served = quillo_test::serve_routes(f.state);
    quillo_test::Client client{served.port};
    for (const char* path : {"/trips", "/trips/resolve"}) {
        SCOPED_TRACE(path);
        auto r = client.request("POST", path, {"Content-Type: application/json"},
                                R"({"start": "2024-05-03", "place": "Namibia"})");
        EXPECT_EQ(r.status, 400);
        EXPECT_EQ(json::parse(r.body, nullptr, false), json({{"ok", false}, {"error", "unknown_place"}}));
    }
    // A radius alone asks for no place.
    auto r = client.request("POST", "/trips", {"Content-Type: application/json"},
                            R"({"start": "2024-05-03", "radiusKm": 5})");
    EXPECT_EQ(r.status, 200) << r.body;
}

// The catch-up the geographic loop runs first in every cycle.
TEST(TripCatchUp, NewPhotosArePlaced_AFailedPassIsTakenUpAgain) {
    quillo_test::StateFixture f;
    const srv::TripsApplyContext ctx(f.state);
    f.exec("INSERT INTO trips (start_date, end_date, place, lat, lon, accuracy_m, country, country_code) VALUES "
           "(DATE '2024-05-01', DATE '2024-05-31', 'Etosha', -19.0, 16.0, 25000, 'Namibia', 'NA')");
    f.exec("INSERT INTO images (lr_id, captured_at) VALUES ('a', TIMESTAMP '2024-05-03 08:00:00')");
    auto placed = [&] { return f.rows("SELECT COUNT(*) FROM images WHERE trip_id IS NOT NULL")[0].i64(0); };
    auto max_id = [&] { return f.rows("SELECT MAX(id) FROM images")[0].i64(0); };

    // The first run places the whole library.
    auto prev = srv::trips::apply_trips_to_new_photos(ctx, std::nullopt);
    EXPECT_EQ(prev, max_id());
    EXPECT_EQ(placed(), 1);
    // The next run looks only at the photos added since.
    f.exec("INSERT INTO images (lr_id, captured_at) VALUES ('b', TIMESTAMP '2024-05-04 08:00:00')");
    prev = srv::trips::apply_trips_to_new_photos(ctx, prev);
    EXPECT_EQ(prev, max_id());
    EXPECT_EQ(placed(), 2);
    auto rx = f.state.events->subscribe();
    EXPECT_EQ(srv::trips::apply_trips_to_new_photos(ctx, prev), prev);
    EXPECT_EQ(drain(rx), std::vector<std::string>{});

    // A whole-library pass that fails leaves its mark; a failed catch-up
    // keeps the previous maximum, so the photo added meanwhile is not skipped.
    f.exec("INSERT INTO images (lr_id, captured_at) VALUES ('c', TIMESTAMP '2024-05-05 08:00:00')");
    f.exec("CREATE TEMP VIEW detections AS SELECT 1 AS image_id, NULL AS candidates_geo");
    EXPECT_EQ(srv::trips::apply_trips(ctx, qt::ApplyScope::all()), 0u);
    EXPECT_TRUE(f.state.trips->whole_library_pending);
    EXPECT_EQ(srv::trips::apply_trips_to_new_photos(ctx, prev), prev);
    f.exec("DROP VIEW temp.detections");
    const auto now = srv::trips::apply_trips_to_new_photos(ctx, prev);
    EXPECT_EQ(now, max_id());
    EXPECT_EQ(placed(), 3);
    EXPECT_FALSE(f.state.trips->whole_library_pending);
    EXPECT_EQ(drain(rx), (std::vector<std::string>{"data-changed", "geo-verdicts:c"}));

    // One photo: announced like any other pass.
    f.exec("DELETE FROM trips");
    EXPECT_EQ(srv::trips::apply_trips(ctx, qt::ApplyScope::one("a")), 1u);
    EXPECT_EQ(drain(rx), (std::vector<std::string>{"data-changed", "geo-verdicts:a"}));
}

TEST_F(TripRoutes, AnImportPreviewedThenStoredAllAtOnce) {
    GEO_TABLES_OR_SKIP();
    const std::string csv =
        "Nom;Début;Fin;Lieu\n"
        "# 2024\n"
        "Namibie;03/05/2024;;Windhoek (Namibia)\n"
        "namibie;3 mai 2024;;Windhoek (Namibia)\n"
        "Jour;1er juin 2024;2 juin 2024;\n"
        "Nulle part;4 juin 2024;;Qwzrtplk Xyvv\n"
        "Court;\n";
    const json body = {{"csv", csv}};
    auto pr = send("POST", "/trips/import/preview", body.dump());
    ASSERT_EQ(pr.status, 200) << pr.body;
    const json preview = json::parse(pr.body);
    EXPECT_EQ(preview["header"], true);
    EXPECT_EQ(preview["delimiter"], ";");
    EXPECT_EQ(preview["dateOrder"], "dayFirst");
    ASSERT_EQ(preview["rows"].size(), 5u);
    const auto& first = preview["rows"][0];
    EXPECT_EQ(first["line"], 3);
    EXPECT_EQ(first["ok"], true);
    EXPECT_EQ(first["duplicate"], false);
    EXPECT_EQ(first["start"], "2024-05-03");
    EXPECT_EQ(first["end"], "2024-05-03");
    EXPECT_EQ(first["name"], "Namibie");
    EXPECT_EQ(first["place"]["precision"], "city");
    EXPECT_EQ(first["photos"], 2);  // the photo with its own position is out of reach
    EXPECT_EQ(preview["rows"][1]["duplicate"], true);  // the same line, another case and date form
    EXPECT_EQ(preview["rows"][2]["place"], nullptr);
    EXPECT_EQ(preview["rows"][2]["photos"], 0);
    EXPECT_EQ(preview["rows"][3], json({{"line", 6}, {"raw", "Nulle part;4 juin 2024;;Qwzrtplk Xyvv"}, {"ok", false},
                                        {"error", "unknown_place"}}));
    EXPECT_EQ(preview["rows"][4]["error"], "too_few_columns");
    EXPECT_EQ(rows("SELECT COUNT(*) FROM trips")[0].i64(0), 0);  // the preview writes nothing

    auto im = send("POST", "/trips/import", body.dump());
    ASSERT_EQ(im.status, 200) << im.body;
    EXPECT_EQ(json::parse(im.body), json({{"ok", true}, {"created", 2}, {"skipped", 2}, {"duplicates", 1}, {"moved", 2}}));
    EXPECT_EQ(place_of("b"), "true|Windhoek (Namibia)|Namibia|NA|true");
    // Imported again: every line is a duplicate or refused.
    EXPECT_EQ(json::parse(send("POST", "/trips/import", body.dump()).body),
              json({{"ok", true}, {"created", 0}, {"skipped", 2}, {"duplicates", 3}, {"moved", 0}}));
    // An empty text.
    EXPECT_EQ(json::parse(send("POST", "/trips/import/preview", "{}").body),
              json({{"ok", true}, {"rows", json::array()}, {"header", false}, {"delimiter", ","}, {"dateOrder", "dayFirst"}}));
}

// A save that fails part-way leaves none of the text's trips behind.
TEST_F(TripRoutes, AFailedImportStoresNoTrip) {
    const std::string csv = "2024-05-01,2024-05-02\n2024-05-03,2024-05-04\n";
    // The second insert fails: its id is taken by a row the sequence does not know.
    exec("INSERT INTO trips (id, start_date, end_date) VALUES (nextval('trips_id_seq') + 2, DATE '2020-01-01', "
         "DATE '2020-01-01')");
    auto r = send("POST", "/trips/import", json({{"csv", csv}}).dump());
    EXPECT_EQ(r.status, 500) << r.body;
    EXPECT_EQ(json::parse(r.body, nullptr, false), json({{"ok", false}, {"error", "commit_failed"}}));
    EXPECT_EQ(rows("SELECT COUNT(*) FROM trips WHERE start_date > DATE '2021-01-01'")[0].i64(0), 0);
}

// An import of many lines leaves the writer to others while it writes: a
// thread writing all along gets in while the import is under way, and what
// it finds there is none of the imported trips or all of them.
TEST_F(TripRoutes, OtherWritesGetInWhileAnImportIsWrittenAndSeeItWholeOrAbsent) {
    constexpr int kLines = 12'000;
    std::string csv = "Name,Start,End\n";
    for (int i = 0; i < kLines; ++i) csv += fmt::format("Trip {},2024-05-01,2024-05-10\n", i);
    const srv::TripsContext ctx(state);
    std::atomic<bool> done{false};
    auto import = std::async(std::launch::async, [&] {
        auto r = srv::trips::handle_trips_import(ctx, srv::trips::ImportBody{csv});
        done = true;
        return r;
    });
    int inside = 0, torn = 0;
    while (!done) {
        auto w = state.writer->lock();
        ASSERT_TRUE(quillo_core::database_migrations::set_setting(*w, "probe", "x"));
        const auto staged = w->query_i64("SELECT COUNT(*) FROM duckdb_tables() WHERE table_name = 'trips_import_stage'");
        const auto stored = w->query_i64("SELECT COUNT(*) FROM trips");
        ASSERT_TRUE(staged && *staged && stored && *stored);
        if (**stored != 0 && **stored != kLines) ++torn;
        if (**staged > 0 && **stored == 0) ++inside;
    }
    const auto r = import.get();
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(json::parse(r.body).value("created", 0), kLines);
    EXPECT_EQ(torn, 0);
    EXPECT_GT(inside, 0);
    EXPECT_EQ(rows("SELECT COUNT(*) FROM trips")[0].i64(0), kLines);
}

TEST_F(TripRoutes, ATrackGroupsTheTripsPhotosIntoStopsWithTheirSpecies) {
    EXPECT_EQ(client.get("/trips/99/track").status, 404);
    exec("INSERT INTO trips (id, start_date, end_date) VALUES (7, DATE '2024-05-03', DATE '2024-05-03')");
    // 'gps' sits at (10.5, 20.5); a second one 25.4 km north of it (python:
    // 25.4 / (6371.0088 * pi / 180) degrees).
    exec("INSERT INTO images (lr_id, captured_at, lat, lon, location) VALUES "
         "('north', TIMESTAMP '2024-05-03 12:00:00', 10.72842737238603, 20.5, 'Ridge')");
    const std::string fox = quillo_test::top_candidate("Mammalia", "Canidae", "Vulpes", "vulpes");
    exec("INSERT INTO detections (image_id, state, rtdetr_confidence, candidates) SELECT id, 'to_review', 0.9, '" +
         fox + "' FROM images WHERE lr_id IN ('a', 'b', 'gps', 'north')");
    const auto r = client.get("/trips/7/track");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_NE(r.body.find("\"km\":25.0"), std::string::npos) << r.body;
    const json t = json::parse(r.body);
    EXPECT_EQ(t["ok"], true);
    EXPECT_EQ(t["id"], 7);
    EXPECT_EQ(t["start"], "2024-05-03");
    EXPECT_EQ(t["photos"], 4);  // the day's four photos with an animal
    EXPECT_EQ(t["located"], 2);
    ASSERT_EQ(t["stops"].size(), 2u);
    const json& first = t["stops"][0];
    EXPECT_EQ(first["lrIds"], json::array({"gps"}));
    EXPECT_EQ(first["start"], "2024-05-03 09:00:00");
    EXPECT_EQ(first["flight"], false);
    EXPECT_EQ(first["place"], nullptr);
    ASSERT_EQ(first["species"].size(), 1u);
    EXPECT_EQ(first["species"][0]["sci"], "Vulpes vulpes");
    EXPECT_EQ(first["cover"], "gps");
    EXPECT_EQ(t["stops"][1]["place"], "Ridge");
    // (10.5, 20.5) and the ridge lie in Chad; without the country index the
    // stops keep their points' (absent) codes.
    if (quillo_core::geo::country_polygons_10m().empty()) EXPECT_EQ(t["countries"], json::array());
    else EXPECT_EQ(t["countries"], json::array({"TD"}));
}

// A trip listing that fails is an error, not a trip that does not exist.
TEST_F(TripRoutes, ATrackWhoseTripListingFailsAnswersTheError) {
    exec("INSERT INTO trips (id, start_date, end_date) VALUES (7, DATE '2024-05-03', DATE '2024-05-03')");
    exec("ALTER TABLE trips RENAME COLUMN parent_id TO parent_gone");
    const auto r = client.get("/trips/7/track");
    EXPECT_EQ(r.status, 500) << r.body;
    const json body = json::parse(r.body, nullptr, false);
    EXPECT_EQ(body["ok"], false) << r.body;
    ASSERT_TRUE(body["error"].is_string()) << r.body;
    EXPECT_NE(body["error"].get<std::string>(), "not_found");
    EXPECT_NE(body["error"].get<std::string>().find("parent_id"), std::string::npos) << r.body;
}

TEST_F(TripRoutes, ARefusedDismissalStoresNothing) {
    const struct Case {
        const char* name;
        std::string body, error;
    } cases[] = {
        {"start not a date", R"({"start": "x", "end": "2023-04-03"})", "bad_start"},
        {"end not a date", R"({"start": "2023-04-01", "end": "oops"})", "bad_end"},
        {"end before start", R"({"start": "2023-04-03", "end": "2023-04-01"})", "end_before_start"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = send("POST", "/trips/suggest/dismiss", c.body);
        EXPECT_EQ(r.status, 400) << r.body;
        EXPECT_EQ(json::parse(r.body, nullptr, false), json({{"ok", false}, {"error", c.error}}));
        EXPECT_EQ(rows("SELECT COUNT(*) FROM trip_suggestions_dismissed")[0].i64(0), 0);
    }
}

TEST_F(TripRoutes, SuggestionsComeFromPhotosOutsideTripsAndDismissedSpansStayAway) {
    GEO_TABLES_OR_SKIP();
    // Home in Paris on ten days; two days in Windhoek, a one-day hop to
    // Nairobi, two more days in Windhoek. One Windhoek photo has no usable
    // position but names its country.
    std::string values;
    auto photo = [&](const std::string& id, const std::string& day, const std::string& lat, const std::string& lon,
                     const std::string& country) {
        values += (values.empty() ? "" : ", ") + fmt::format("('{}', TIMESTAMP '{} 10:00:00', {}, {}, {})", id, day,
                                                             lat, lon, country);
    };
    for (int d = 1; d <= 10; ++d) photo(fmt::format("home{}", d), fmt::format("2023-03-{:02}", d), "48.85", "2.35", "NULL");
    for (int d : {1, 2, 4, 5})
        for (int i = 0; i < 5; ++i)
            photo(fmt::format("w{}-{}", d, i), fmt::format("2023-04-{:02}", d), "-22.56", "17.08", "NULL");
    photo("derived", "2023-04-05", "95", "17.08", "'Namibia'");
    for (int i = 0; i < 3; ++i) photo(fmt::format("n{}", i), "2023-04-03", "-1.29", "36.82", "NULL");
    exec("INSERT INTO images (lr_id, captured_at, lat, lon, country) VALUES " + values);

    const json plain = ok(send("GET", "/trips/suggest?flights=TRUE"));
    ASSERT_EQ(plain["ok"], true);
    ASSERT_EQ(plain["suggestions"].size(), 2u) << plain.dump();
    const json& first = plain["suggestions"][0];
    EXPECT_EQ(first["start"], "2023-04-01");
    EXPECT_EQ(first["end"], "2023-04-02");
    EXPECT_EQ(first["photos"], 10);
    EXPECT_EQ(first["countries"], json::parse(R"([{"code": "NA", "name": "Namibia"}])"));
    EXPECT_EQ(first["place"], "Windhoek, Namibia");
    EXPECT_EQ(first["stops"], json::array());
    EXPECT_EQ(plain["suggestions"][1]["start"], "2023-04-04");
    EXPECT_EQ(plain["suggestions"][1]["photos"], 11);  // the photo placed by its country text counts
    EXPECT_EQ(plain["suggestions"][1]["flightDays"], 1);
    const json widened = ok(send("GET", "/trips/suggest?flights=1"));
    EXPECT_EQ(widened["suggestions"][1]["start"], "2023-04-03");
    EXPECT_EQ(widened["suggestions"][1]["photos"], 14);

    // A dismissed span half covering the first keeps it away.
    EXPECT_EQ(send("POST", "/trips/suggest/dismiss", R"({"start": "2023-04-01", "end": "oops"})").body,
              R"({"error":"bad_end","ok":false})");
    EXPECT_EQ(send("POST", "/trips/suggest/dismiss", R"({"start": "x", "end": "oops"})").body,
              R"({"error":"bad_start","ok":false})");
    EXPECT_GE(send("POST", "/trips/suggest/dismiss", R"({"start": "2023-04-01"})").status, 400);
    EXPECT_EQ(ok(send("POST", "/trips/suggest/dismiss", R"({"start": "2023-04-02", "end": "2023-04-03"})")),
              json::parse(R"({"ok": true})"));
    EXPECT_EQ(rows("SELECT CAST(start_date AS VARCHAR) || '..' || CAST(end_date AS VARCHAR) FROM "
                   "trip_suggestions_dismissed").at(0).str(0),
              "2023-04-02..2023-04-03");
    const json after = ok(send("GET", "/trips/suggest"));
    ASSERT_EQ(after["suggestions"].size(), 1u);
    EXPECT_EQ(after["suggestions"][0]["start"], "2023-04-04");
}

// The stored trips decide which lines are duplicates: when they cannot be
// read, neither the preview nor the import may carry on as if there were
// none (the import would store a trip the photographer already has).
TEST_F(TripRoutes, StoredTripsThatCannotBeReadStopThePreviewAndTheImport) {
    const std::string csv = "2024-05-01,2024-05-02\n";
    ASSERT_EQ(send("POST", "/trips/import", json({{"csv", csv}}).dump()).status, 200);
    const auto stored = [&] { return rows("SELECT COUNT(*) FROM trips_kept")[0].i64(0); };
    // Every read of the stored trips fails.
    exec("ALTER TABLE trips RENAME TO trips_kept");
    exec("CREATE VIEW trips AS SELECT * FROM trips_kept WHERE error('the trips cannot be read') IS NULL");
    const auto before = stored();
    const auto pr = send("POST", "/trips/import/preview", json({{"csv", csv}}).dump());
    EXPECT_EQ(pr.status, 500) << pr.body;
    const auto ir = send("POST", "/trips/import", json({{"csv", csv}}).dump());
    EXPECT_EQ(ir.status, 500) << ir.body;
    EXPECT_EQ(json::parse(ir.body, nullptr, false).value("ok", true), false);
    EXPECT_EQ(stored(), before);
    exec("DROP VIEW trips");
    exec("ALTER TABLE trips_kept RENAME TO trips");
}

// One photo's placement, as the ingest asks for it after each photo stored:
// where no trip and no placed photo exist nothing can move, and the answer
// comes without the writer (held here by the test the whole time); where
// either exists, the photo is placed or given back through the writer.
TEST(TripOnePhoto, PlacedOrGivenBackAndWithoutTheWriterWhereNothingCanMove) {
    struct Case {
        const char* name;
        const char* setup;
        bool hold_writer;
        std::size_t moved;
        std::int64_t on_trip;
    };
    const Case cases[] = {
        {"no trip in the library", "", true, 0, 0},
        {"a trip over the photo's day",
         "INSERT INTO trips (start_date, end_date, place, lat, lon, accuracy_m, country, country_code) VALUES "
         "(DATE '2024-05-01', DATE '2024-05-31', 'Etosha', -19.0, 16.0, 25000, 'Namibia', 'NA')",
         false, 1, 1},
        {"a trip on other days", 
         "INSERT INTO trips (start_date, end_date, place, lat, lon, accuracy_m, country, country_code) VALUES "
         "(DATE '2023-01-01', DATE '2023-01-02', 'Etosha', -19.0, 16.0, 25000, 'Namibia', 'NA')",
         false, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        quillo_test::StateFixture f;
        const srv::TripsApplyContext ctx(f.state);
        f.exec("INSERT INTO images (lr_id, captured_at) VALUES ('a', TIMESTAMP '2024-05-03 08:00:00')");
        if (*c.setup) f.exec(c.setup);
        // Declared first, so a failed wait still lets the writer go before
        // the call is awaited.
        std::future<std::size_t> moved;
        std::optional<quillo_core::db::WriterGuard> held;
        if (c.hold_writer) held.emplace(f.state.writer->lock());
        moved = std::async(std::launch::async, [&] { return srv::trips::apply_trips(ctx, qt::ApplyScope::one("a")); });
        ASSERT_EQ(moved.wait_for(std::chrono::seconds(20)), std::future_status::ready);
        EXPECT_EQ(moved.get(), c.moved);
        held.reset();
        EXPECT_EQ(f.rows("SELECT COUNT(*) FROM images WHERE trip_id IS NOT NULL")[0].i64(0), c.on_trip);
    }
    // A photo still placed by a trip that is gone is given back.
    quillo_test::StateFixture f;
    const srv::TripsApplyContext ctx(f.state);
    f.exec("INSERT INTO trips (start_date, end_date, place, lat, lon, accuracy_m, country, country_code) VALUES "
           "(DATE '2024-05-01', DATE '2024-05-31', 'Etosha', -19.0, 16.0, 25000, 'Namibia', 'NA')");
    f.exec("INSERT INTO images (lr_id, captured_at) VALUES ('a', TIMESTAMP '2024-05-03 08:00:00')");
    ASSERT_EQ(srv::trips::apply_trips(ctx, qt::ApplyScope::one("a")), 1u);
    f.exec("DELETE FROM trips");
    EXPECT_EQ(srv::trips::apply_trips(ctx, qt::ApplyScope::one("a")), 1u);
    EXPECT_EQ(f.rows("SELECT COUNT(*) FROM images WHERE trip_id IS NOT NULL")[0].i64(0), 0);
}
