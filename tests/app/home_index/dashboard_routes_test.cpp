// The cached dashboard routes over HTTP on a server state of their own: the
// bodies against DuckDB queries written here, what the response cache keeps,
// and that an answer which met a failed statement is never kept.
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <future>
#include <set>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/batch/batch_state.h"
#include "app/home_index/cached_read.h"
#include "app/home_index/dashboard_routes.h"
#include "app/home_index/response_cache.h"
#include "app/sources/independent_routes.h"
#include "app/sources/sources_context.h"
#include "core/sources/source.h"
#include "app/http/exchange.h"
#include "app/taxonomy/taxonomy_slot.h"
#include "core/places/country_index.h"
#include "core/support/applog.h"
#include "core/taxonomy/taxonomy_fixture.h"
#include "support/test_support.h"
#include "tests/app/classify/classify_support.h"
#include "tests/app/http/test_client.h"
#include "tests/app/http/test_server.h"
#include "tests/support/box_rows.h"

using nlohmann::json;
namespace srv = quillo_tauri::server;

namespace {

// The dashboard routes alone, over a response cache the test can look into.
quillo_test::TestServer serve_dashboards(const srv::HomeIndexContext& ctx) {
    srv::Router router;
    srv::dashboard::register_routes(router, ctx);
    srv::ServerOptions opt;
    opt.port = 0;
    opt.io_threads = 2;
    opt.stop_grace = std::chrono::milliseconds(500);
    quillo_test::TestServer t;
    t.server = std::make_unique<srv::HttpServer>(std::move(router), std::vector<srv::Middleware>{}, opt);
    if (auto port = t.server->start()) t.port = *port;
    return t;
}

srv::HomeIndexContext with_cache(const srv::ServerState& state) {
    srv::HomeIndexContext ctx(state);
    ctx.dashboard_cache = std::make_shared<srv::ResponseCache>();
    return ctx;
}

struct DashboardRoutes : ::testing::Test, quillo_test::StateFixture {
    srv::HomeIndexContext ctx = with_cache(state);
    quillo_test::TestServer served = serve_dashboards(ctx);
    quillo_test::Client client{served.port};

    void SetUp() override {
        ASSERT_NE(served.port, 0);
        const std::string tit = quillo_test::top_candidate("Aves", "Paridae", "Parus", "major");
        const std::string fox = quillo_test::top_candidate("Mammalia", "Canidae", "Vulpes", "vulpes");
        exec("INSERT INTO sessions (catalog) VALUES ('Main'), ('Main'), ('Other')");
        exec("INSERT INTO images (id, lr_id, catalog) VALUES (1, 'a', 'Main'), (2, 'b', 'Main'), (3, 'c', 'Other'), "
             "(4, 'empty', 'Main')");
        // Per photo: a validated tit (CR) and a fox to review (EN); a fox
        // (VU) and a rejected tit; a faint tit and one under every level.
        exec("INSERT INTO detections (image_id, state, validated_species, rtdetr_confidence, iucn_rarity_score, "
             "candidates) VALUES "
             "(1, 'validated', 'Parus major', 0.9, 0.9, '" + tit + "'), "
             "(1, 'to_review', NULL, 0.9, 0.6499, '" + fox + "'), "
             "(2, 'to_review', NULL, 0.8, 0.4499, '" + fox + "'), "
             "(2, 'rejected', NULL, 0.9, 0.9, '" + tit + "'), "
             "(3, 'to_review', NULL, 0.1, 0.9, '" + tit + "'), "
             "(3, 'to_review', NULL, NULL, 0.4498, '" + tit + "')");
    }
    std::int64_t count(const std::string& sql) {
        auto r = rows(sql);
        return r.at(0).i64(0, -1);
    }
    json ok(const std::string& path) {
        auto r = client.get(path);
        EXPECT_EQ(r.status, 200) << path << ": " << r.body;
        return json::parse(r.body, nullptr, false);
    }
    std::size_t stored() { return ctx.dashboard_cache->snapshot().entries.size(); }
};

// The card's counters as the card defines them: identified boxes over the
// floor on photos that exist.
constexpr const char* kCounted =
    " FROM detections d JOIN images i ON d.image_id = i.id WHERE (d.rtdetr_confidence IS NULL OR "
    "d.rtdetr_confidence >= 0.5) AND ((d.candidates IS NOT NULL AND d.candidates NOT IN ('', '[]', 'null')) OR "
    "d.validated_species IS NOT NULL OR d.state IN ('validated','overridden')) AND COALESCE(d.state, '') <> "
    "'rejected'";

}  // namespace

TEST_F(DashboardRoutes, StatsCountsTheLibraryAndIsComputedOncePerGeneration) {
    const json card = ok("/stats");
    EXPECT_EQ(card["version"], "1.0.1");
    EXPECT_EQ(card["modelReady"], false);
    EXPECT_EQ(card["sessions"], count("SELECT COUNT(*) FROM sessions"));
    EXPECT_EQ(card["images"], count(std::string("SELECT COUNT(DISTINCT d.image_id)") + kCounted));
    EXPECT_EQ(card["detections"], count(std::string("SELECT COUNT(*)") + kCounted));
    EXPECT_EQ(card["analyzed"], count("SELECT COUNT(*) FROM images"));
    EXPECT_EQ(card["images"], 3);  // by hand: c counts through its box without a confidence

    // A query string is no part of the key.
    const auto first = client.get("/stats");
    const auto again = client.get("/stats?x=1");
    EXPECT_EQ(again.body, first.body);
    EXPECT_EQ(again.header("content-type"), "application/json");
    EXPECT_EQ(again.header("x-quillo-stale"), "");
    ASSERT_EQ(stored(), 1u);
    EXPECT_EQ(ctx.dashboard_cache->snapshot().entries.begin()->first, srv::cache_key("/stats", {}, "0.5|false"));

    // A write moves the generation: with no batch and no background write
    // the next request computes again.
    exec("INSERT INTO sessions (catalog) VALUES ('Main')");
    EXPECT_EQ(ok("/stats")["sessions"], count("SELECT COUNT(*) FROM sessions"));
    EXPECT_EQ(stored(), 1u);

    // The floor is part of the key.
    state.mirrors->rtdetr_min_confidence.set(0.05f);
    const json low = ok("/stats");
    EXPECT_EQ(low["detections"], 5);  // the faint box now counts
    EXPECT_EQ(stored(), 2u);
}

TEST_F(DashboardRoutes, StatsFromTheFactsEqualsStatsThroughSql) {
    const auto with_index = client.get("/stats");
    exec("INSERT INTO sessions (catalog) VALUES ('Other')");  // a new generation: recomputed
    ::setenv("QUILLO_HOME_INDEX", "0", 1);
    const auto through_sql = client.get("/stats");
    ::unsetenv("QUILLO_HOME_INDEX");
    ASSERT_EQ(with_index.status, 200);
    ASSERT_EQ(through_sql.status, 200);
    json a = json::parse(with_index.body), b = json::parse(through_sql.body);
    EXPECT_EQ(b["sessions"], a["sessions"].get<int>() + 1);
    a.erase("sessions");
    b.erase("sessions");
    EXPECT_EQ(a, b);
}

TEST_F(DashboardRoutes, AnAnswerThatMetAFailedStatementIsNotKept) {
    exec("ALTER TABLE sessions RENAME TO sessions_away");
    const json broken = ok("/stats");
    EXPECT_EQ(broken["sessions"], 0);
    EXPECT_EQ(broken["version"], "1.0.1");
    EXPECT_EQ(stored(), 0u);
    exec("ALTER TABLE sessions_away RENAME TO sessions");
    EXPECT_EQ(ok("/stats")["sessions"], 3);
    EXPECT_EQ(stored(), 1u);

    // The card of one catalog alike.
    exec("ALTER TABLE sessions RENAME TO sessions_away");
    EXPECT_EQ(ok("/catalog-stats?catalog=Main")["sessions"], 0);
    EXPECT_EQ(stored(), 1u);
    exec("ALTER TABLE sessions_away RENAME TO sessions");
    EXPECT_EQ(ok("/catalog-stats?catalog=Main")["sessions"], 2);
    EXPECT_EQ(stored(), 2u);
}

TEST_F(DashboardRoutes, IucnSummaryCountsLevelsAndKeysTheWholeQuery) {
    // Photos per level and confirmed photos per level, straight from DuckDB.
    const std::string level =
        "CASE WHEN d.iucn_rarity_score >= 0.8499 THEN 'CR' WHEN d.iucn_rarity_score >= 0.6499 THEN 'EN' "
        "WHEN d.iucn_rarity_score >= 0.4499 THEN 'VU' END";
    auto expected = [&](const std::string& extra) {
        json levels = json::array();
        for (const auto& r : rows("SELECT " + level + " AS code, COUNT(DISTINCT d.image_id), COUNT(DISTINCT d.image_id) "
                                  "FILTER (WHERE d.state IN ('validated','overridden'))" + kCounted + extra +
                                  " AND d.iucn_rarity_score >= 0.4499 GROUP BY code ORDER BY code"))
            levels.push_back({{"code", *r.opt_str(0)}, {"photos", r.i64(1)}, {"photosConfirmed", r.i64(2)}});
        return levels;
    };
    auto without_species = [](json body) {
        for (auto& l : body["levels"]) {
            l.erase("species");
            l.erase("speciesConfirmed");
        }
        return body["levels"];
    };
    const json all = ok("/iucn/summary");
    EXPECT_EQ(without_species(all), expected(""));
    // By hand: one species per level, only the tit confirmed.
    ASSERT_EQ(all["levels"].size(), 3u);
    EXPECT_EQ(all["levels"][0]["species"], 1);
    EXPECT_EQ(all["levels"][0]["speciesConfirmed"], 1);
    EXPECT_EQ(all["levels"][1]["speciesConfirmed"], 0);

    const json main = ok("/iucn/summary?catalog=Main");
    EXPECT_EQ(without_species(main), expected(" AND i.catalog = 'Main'"));
    const json other = ok("/iucn/summary?catalog=Other");
    EXPECT_EQ(other, json::parse(R"({"levels":[]})"));

    // An unreadable grouping counts as none, under a key of its own.
    const std::size_t before = stored();
    EXPECT_EQ(ok("/iucn/summary?groups=not-json"), all);
    EXPECT_EQ(stored(), before + 1);
    // An undecodable query is refused before anything is computed or kept.
    EXPECT_EQ(client.get("/iucn/summary?catalog=%ZZ").status, 400);
    EXPECT_EQ(stored(), before + 1);
}

TEST_F(DashboardRoutes, GearFollowsItsAxisAndAFailedStatementIsAnsweredNotKept) {
    // Gear rows are of dated photos.
    exec("UPDATE images SET lens = 'L' || id, camera_model = 'C' || (id % 2), captured_at = TIMESTAMP '2024-05-01 10:00:00'");
    auto gears = [&](const std::string& path) {
        std::set<std::string> out;
        const json body = ok(path);
        for (const auto& g : body["gears"]) out.insert(g.get<std::string>());
        return out;
    };
    auto column = [&](const std::string& col) {
        std::set<std::string> out;
        for (const auto& r : rows("SELECT DISTINCT i." + col + std::string(kCounted))) out.insert(*r.opt_str(0));
        return out;
    };
    EXPECT_EQ(gears("/gear/rows"), column("lens"));
    EXPECT_EQ(gears("/gear/rows?axis=cameraModel"), column("camera_model"));
    // Only the exact text selects the camera; each text is a key of its own.
    EXPECT_EQ(gears("/gear/rows?axis=camera_model"), column("lens"));
    EXPECT_TRUE(ok("/gear/rows?shape=cells").contains("cells"));
    EXPECT_EQ(stored(), 4u);

    // With the lens column gone neither the index nor SQL can answer: the
    // reply keeps its form with the error, and nothing is kept.
    exec("ALTER TABLE images RENAME COLUMN lens TO lens_away");
    const std::size_t before = stored();
    const json broken = ok("/gear/summary");
    EXPECT_EQ(broken["distinct"], 0);
    EXPECT_EQ(broken["rows"], json::array());
    EXPECT_TRUE(broken.contains("error"));
    EXPECT_EQ(stored(), before);
    exec("ALTER TABLE images RENAME COLUMN lens_away TO lens");
    const json repaired = ok("/gear/summary");
    EXPECT_FALSE(repaired.contains("error"));
    EXPECT_EQ(repaired["rows"].size(), column("lens").size());
    EXPECT_EQ(stored(), before + 1);
}

TEST_F(DashboardRoutes, CatalogStatsAnswersZerosWithoutACatalogAndKeysOnlyTheCatalog) {
    const json zero = json::parse(
        R"({"catalog": "", "sessions": 0, "images": 0, "imagesToReview": 0, "analyzed": 0, "withoutAnimals": 0,
            "speciesFound": 0, "detections": 0, "validated": 0, "validatedPhotos": 0, "classCounts": {}})");
    EXPECT_EQ(ok("/catalog-stats"), zero);
    EXPECT_EQ(ok("/catalog-stats?catalog="), zero);
    EXPECT_EQ(stored(), 0u);

    const json main = ok("/catalog-stats?catalog=Main");
    EXPECT_EQ(main["catalog"], "Main");
    EXPECT_EQ(main["sessions"], count("SELECT COUNT(*) FROM sessions WHERE catalog = 'Main'"));
    EXPECT_EQ(main["images"], count(std::string("SELECT COUNT(DISTINCT d.image_id)") + kCounted + " AND i.catalog = 'Main'"));
    EXPECT_EQ(main["detections"], count(std::string("SELECT COUNT(*)") + kCounted + " AND i.catalog = 'Main'"));
    EXPECT_EQ(main["analyzed"], count("SELECT COUNT(*) FROM images WHERE catalog = 'Main'"));
    // Every other parameter is no part of the key.
    EXPECT_EQ(ok("/catalog-stats?catalog=Main&x=1"), main);
    ASSERT_EQ(stored(), 1u);
    EXPECT_EQ(ctx.dashboard_cache->snapshot().entries.begin()->first,
              srv::cache_key("/catalog-stats", {{"catalog", "Main"}}, "0.5"));
    // The catalog is taken as given: a leading blank names no catalog.
    EXPECT_EQ(ok("/catalog-stats?catalog=%20Main")["sessions"], 0);
}

TEST_F(DashboardRoutes, SessionsListNewestFirstWithTheirCountedBoxes) {
    exec("UPDATE sessions SET started_at = TIMESTAMP '2024-01-01 08:00:00' + id * INTERVAL 1 HOUR, "
         "image_count = id * 10");
    exec("UPDATE images SET session_id = CASE lr_id WHEN 'a' THEN 1 WHEN 'b' THEN 2 WHEN 'c' THEN 3 END");
    // Per session, straight from DuckDB: the boxes over the floor (or
    // without a confidence) and the photos holding one.
    auto expected = [&](const std::string& where) {
        json out = json::array();
        for (const auto& r : rows(
                 "SELECT s.id, s.catalog, CAST(s.started_at AS VARCHAR), "
                 "(SELECT COUNT(*) FROM detections d JOIN images i ON d.image_id = i.id WHERE i.session_id = s.id "
                 "AND (d.rtdetr_confidence IS NULL OR d.rtdetr_confidence >= 0.5)), "
                 "(SELECT COUNT(DISTINCT i.id) FROM detections d JOIN images i ON d.image_id = i.id WHERE "
                 "i.session_id = s.id AND (d.rtdetr_confidence IS NULL OR d.rtdetr_confidence >= 0.5)), s.image_count "
                 "FROM sessions s " + where + " ORDER BY s.started_at DESC"))
            out.push_back({{"id", r.i64(0)}, {"catalog", *r.opt_str(1)}, {"startedAt", *r.opt_str(2)},
                           {"detections", r.i64(3)}, {"photos", r.i64(4)}, {"analyzed", r.i64(5)}});
        return out;
    };
    const json all = ok("/sessions");
    EXPECT_EQ(all["sessions"], expected(""));
    // By hand: the newest is Other's, whose one counted box lacks a confidence.
    ASSERT_EQ(all["sessions"].size(), 3u);
    EXPECT_EQ(all["sessions"][0]["catalog"], "Other");
    EXPECT_EQ(all["sessions"][0]["detections"], 1);
    EXPECT_EQ(all["sessions"][2]["detections"], 2);
    // An empty catalog is every catalog, under the same key.
    EXPECT_EQ(ok("/sessions?catalog="), all);
    EXPECT_EQ(stored(), 1u);
    EXPECT_EQ(ok("/sessions?catalog=Main")["sessions"], expected("WHERE s.catalog = 'Main'"));
    EXPECT_EQ(stored(), 2u);

    // A failed read is an error, never an empty list, and is not kept.
    exec("ALTER TABLE sessions RENAME TO sessions_away");
    EXPECT_EQ(client.get("/sessions?catalog=Other").status, 500);
    EXPECT_EQ(stored(), 2u);
    exec("ALTER TABLE sessions_away RENAME TO sessions");
}

TEST_F(DashboardRoutes, CardFactsSplitTheirListsAndPlacesAndTimelineFollowTheirOptions) {
    const json facts = ok("/share/card-facts?ids=a,%20b,,c");
    std::set<std::string> ids;
    for (const auto& [id, _] : facts["facts"].items()) ids.insert(id);
    EXPECT_EQ(ids, (std::set<std::string>{"a", "b", "c"}));

    exec("UPDATE images SET captured_at = TIMESTAMP '2024-05-01 10:30:00', location = 'Marsh', country = 'France', "
         "country_code = 'FR', lat = 46.5, lon = 2.5");
    auto keys = [&](const std::string& path) {
        std::set<std::string> out;
        const json body = ok(path);
        for (const auto& b : body["buckets"]) out.insert(b["key"].get<std::string>());
        return out;
    };
    EXPECT_EQ(keys("/timeline/days"), (std::set<std::string>{"2024-05-01"}));
    EXPECT_EQ(keys("/timeline/days?res=hour"), (std::set<std::string>{"2024-05-01 10"}));
    EXPECT_EQ(keys("/timeline/days?res=HOUR"), (std::set<std::string>{"2024-05-01"}));

    // An unreadable grouping is no grouping, under a key of its own; the
    // index and SQL give the same bodies.
    const json places = ok("/places");
    ASSERT_FALSE(places["places"].empty());
    std::size_t before = stored();
    EXPECT_EQ(ok("/places?groups=not-json"), places);
    EXPECT_EQ(stored(), before + 1);
    const json timeline = ok("/timeline/days");
    exec("INSERT INTO sessions (catalog) VALUES ('Other')");  // a new generation: recomputed
    ::setenv("QUILLO_HOME_INDEX", "0", 1);
    const json places_sql = ok("/places");
    const json timeline_sql = ok("/timeline/days");
    ::unsetenv("QUILLO_HOME_INDEX");
    EXPECT_EQ(places_sql, places);
    EXPECT_EQ(timeline_sql, timeline);

    // The map points are never kept, and need a place.
    before = stored();
    EXPECT_EQ(ok("/places/photos"), json::parse(R"({"photos": []})"));
    const json points = ok("/places/photos?places=Marsh&limit=2");
    EXPECT_EQ(points["photos"].size(), 2u);
    EXPECT_EQ(stored(), before);
}

TEST(FloorText, ShortestRoundTripWithoutExponent) {
    struct Case {
        float floor;
        const char* text;
    };
    for (const Case& c : {Case{0.5f, "0.5"}, Case{1.0f, "1"}, Case{0.3f, "0.3"}, Case{0.05f, "0.05"},
                          Case{0.00001f, "0.00001"}, Case{0.0f, "0"}}) {
        EXPECT_EQ(srv::floor_text(c.floor), c.text) << c.floor;
        EXPECT_EQ(std::strtof(srv::floor_text(c.floor).c_str(), nullptr), c.floor);
    }
}

TEST_F(DashboardRoutes, SpeciesCardsReadTheirTypedKeysAndLeaveTheFileAlone) {
    auto refused = client.get("/species-cards?min_conf=abc");
    EXPECT_EQ(refused.status, 400);
    EXPECT_TRUE(refused.body.starts_with("Failed to deserialize query string")) << refused.body;
    refused = client.get("/species-cards?lens=a&lens=b");
    EXPECT_EQ(refused.status, 400);
    EXPECT_NE(refused.body.find("duplicate field"), std::string::npos) << refused.body;
    EXPECT_EQ(stored(), 0u);

    const std::uint64_t gen = ctx.data_gen->generation();
    auto fox_photos = [](const json& reply) {
        for (const auto& c : reply["cards"])
            if (c["sci"] == "Vulpes vulpes") return c["photos"].get<int>();
        return -1;
    };
    const json all = ok("/species-cards");
    EXPECT_EQ(fox_photos(all), 2);
    EXPECT_EQ(all["photosDistinct"], 3);  // c through its box without a confidence
    // "min_conf" replaces the floor and heads the key.
    const json strict = ok("/species-cards?min_conf=0.85");
    EXPECT_EQ(fox_photos(strict), 1);
    std::set<std::string> keys;
    for (const auto& [k, _] : ctx.dashboard_cache->snapshot().entries) keys.insert(k);
    EXPECT_EQ(keys, (std::set<std::string>{srv::cache_key("/species-cards", {}, "0.5|false"),
                                           srv::cache_key("/species-cards", {{"min_conf", "0.85"}}, "0.85|false")}));
    // The working table never reaches the database file.
    EXPECT_EQ(ctx.data_gen->generation(), gen);
    EXPECT_EQ(count("SELECT count(*) FROM duckdb_tables() WHERE table_name = 'species_cards_r'"), 0);
}

// The routes that read their query as a map take the last value of a
// repeated key, as if it had come once; "/species-cards" does the same
// for the keys of its map and refuses only its typed keys twice.
TEST_F(DashboardRoutes, ARepeatedKeyKeepsItsLastValueOnTheMapRoutes) {
    const std::string groups = "groups=%7B%22cls%22%3A%7B%22aves%22%3A%22bird%22%7D%7D";
    const struct {
        std::string repeated, last;
    } cases[] = {
        {"/places?catalog=Other&catalog=Main", "/places?catalog=Main"},
        {"/share/first-seen?catalog=Other&catalog=Main", "/share/first-seen?catalog=Main"},
        {"/travel?catalog=Nowhere&catalog=Main", "/travel?catalog=Main"},
        {"/families/summary?" + groups + "&tot_groups=mammal&tot_groups=bird",
         "/families/summary?" + groups + "&tot_groups=bird"},
        {"/timeline/days?res=day&res=hour", "/timeline/days?res=hour"},
        {"/species-cards?" + groups + "&fams=mammal&fams=bird", "/species-cards?" + groups + "&fams=bird"},
    };
    for (const auto& c : cases) {
        const auto twice = client.get(c.repeated);
        ASSERT_EQ(twice.status, 200) << c.repeated << ": " << twice.body;
        const auto once = client.get(c.last);
        ASSERT_EQ(once.status, 200) << c.last << ": " << once.body;
        EXPECT_EQ(json::parse(twice.body), json::parse(once.body)) << c.repeated;
    }
    for (const char* typed : {"/species-cards?catalog=Main&catalog=Other", "/species-cards?min_conf=0.5&min_conf=0.6",
                              "/species-cards?from=2024-01-01&x=1&from=2024-02-01"}) {
        const auto refused = client.get(typed);
        EXPECT_EQ(refused.status, 400) << typed;
        EXPECT_TRUE(refused.body.starts_with("Failed to deserialize query string")) << refused.body;
        EXPECT_NE(refused.body.find("duplicate field"), std::string::npos) << refused.body;
    }
}

TEST_F(DashboardRoutes, FamiliesSummaryCountsTheNamedGroups) {
    const std::string groups = "groups=%7B%22cls%22%3A%7B%22aves%22%3A%22bird%22%2C%22mammalia%22%3A%22mammal%22%7D%7D";
    // By hand: the tit (photos a and c) is a bird, the fox (a and b) a mammal.
    const json all = ok("/families/summary?" + groups);
    EXPECT_EQ(all, json::parse(R"({"detections":{"bird":2,"mammal":2},"photos":{"bird":2,"mammal":2},)"
                               R"("species":{"bird":1,"mammal":1},"totalPhotos":3,"totalSpecies":2})"));
    const json birds = ok("/families/summary?" + groups + "&tot_groups=bird");
    EXPECT_EQ(birds["totalSpecies"], 1);
    EXPECT_EQ(birds["totalPhotos"], 2);
    const json none = ok("/families/summary?" + groups + "&tot_groups=%2C%2C%20%2C");
    EXPECT_EQ(none["totalSpecies"], 0);
    EXPECT_EQ(none["totalPhotos"], 0);
    EXPECT_EQ(none["photos"], all["photos"]);
    EXPECT_EQ(stored(), 3u);
}

TEST_F(DashboardRoutes, RecentFeedAnswersItsCursorWhenTheReadFails) {
    auto log_lines = [] {
        std::size_t n = 0;
        if (auto p = quillo_core::applog::log_path()) {
            std::ifstream in(*p);
            for (std::string line; std::getline(in, line);)
                n += line.find("[analysis/recent] lecture impossible : ") != std::string::npos;
        }
        return n;
    };
    const json first = ok("/analysis/recent");
    EXPECT_EQ(first["photos"], json::array());
    EXPECT_EQ(first["cursor"], rows("SELECT CAST(max(created_at) AS VARCHAR) FROM detections").at(0).str(0));
    const std::size_t before = log_lines();
    EXPECT_EQ(ok("/analysis/recent?since=garbage").dump(), R"({"cursor":"garbage","photos":[]})");
    EXPECT_EQ(log_lines(), before + 1);
    EXPECT_EQ(stored(), 0u);
}

TEST_F(DashboardRoutes, GlobeCellsAnswerWithoutATaxonomy) {
    {
        std::lock_guard lock(state.taxonomy->mu);
        state.taxonomy->db.reset();
    }
    EXPECT_EQ(ok("/globe/cells").dump(), R"({"cells":[],"classes":[],"error":"taxonomy not loaded"})");
    EXPECT_EQ(stored(), 0u);
}

TEST_F(DashboardRoutes, GlobeCellsAreKeptForTheGenerationTheirSpeciesWereListedIn) {
    quillo_test::TempDir tax_dir;
    quillo_test::make_taxonomy_fixture(tax_dir.path(), "fix-1");
    auto tax = quillo_core::taxonomy::TaxonomyDb::open(tax_dir.path() / "taxonomy.duckdb");
    ASSERT_TRUE(tax) << tax.error().to_string();
    {
        std::lock_guard lock(state.taxonomy->mu);
        state.taxonomy->db = std::move(*tax);
    }
    const auto first = client.get("/globe/cells");
    ASSERT_EQ(first.status, 200);
    EXPECT_EQ(json::parse(first.body)["species"], 2);  // the tit and the fox
    ASSERT_EQ(stored(), 1u);
    EXPECT_EQ(ctx.dashboard_cache->snapshot().entries.begin()->first, srv::cache_key("/globe/cells", {}, "0.5"));
    EXPECT_EQ(client.get("/globe/cells").body, first.body);

    // A new species while a batch is paused: the kept answer, marked stale.
    auto set_status = [&](srv::BatchStatus s) { state.batches->batch.with([s](srv::BatchState& b) { b.status = s; }); };
    exec("INSERT INTO detections (image_id, state, rtdetr_confidence, candidates) VALUES (4, 'to_review', 0.9, '" +
         quillo_test::top_candidate("Aves", "Corvidae", "Pica", "pica") + "')");
    set_status(srv::BatchStatus::paused);
    const auto stale = client.get("/globe/cells");
    EXPECT_EQ(stale.body, first.body);
    EXPECT_EQ(stale.header("x-quillo-stale"), "1");
    set_status(srv::BatchStatus::done);
    EXPECT_EQ(ok("/globe/cells")["species"], 3);
    EXPECT_EQ(stored(), 1u);
}

TEST_F(DashboardRoutes, TravelCountsTheCountriesOfOneCatalogOrAll) {
    // One square country, so the place of a country known only by its
    // code lies inside it.
    auto kenya = quillo_core::geo::GeoIndex::from_geojson(R"({"type":"FeatureCollection","features":[
      {"type":"Feature","properties":{"ADMIN":"Kenya","ISO_A2_EH":"KE"},
       "geometry":{"type":"Polygon","coordinates":[[[36,-1],[38,-1],[38,1],[36,1],[36,-1]]]}}]})");
    ASSERT_TRUE(kenya) << kenya.error().to_string();
    EXPECT_EQ(srv::HomeIndexContext(state).geo_index, state.geo_index);
    srv::HomeIndexContext placed = ctx;
    placed.geo_index = std::make_shared<const quillo_core::geo::GeoIndex>(std::move(*kenya));
    quillo_test::TestServer placed_server = serve_dashboards(placed);
    quillo_test::Client placed_client{placed_server.port};
    auto travel = [&](const std::string& path) {
        auto r = placed_client.get(path);
        EXPECT_EQ(r.status, 200) << path << ": " << r.body;
        return json::parse(r.body, nullptr, false);
    };

    // France: photos a and a new e (two photos, so it is home); Kenya: b,
    // by its code only; Chad: c, of the other catalog.
    exec("UPDATE images SET country = 'France', country_code = 'FR', lat = 48, lon = 2, location = 'Paris' "
         "WHERE id = 1");
    exec("UPDATE images SET country_code = 'KE' WHERE id = 2");
    exec("UPDATE images SET country = 'Chad', country_code = 'TD', lat = 15, lon = 19, location = 'Ndjamena' "
         "WHERE id = 3");
    exec("INSERT INTO images (id, lr_id, catalog, country, country_code, lat, lon) VALUES "
         "(5, 'e', 'Main', 'France', 'FR', 50, 4)");
    exec("INSERT INTO detections (image_id, state, rtdetr_confidence, iucn_rarity_score, candidates) VALUES (5, "
         "'to_review', 0.9, 0.9, '" + quillo_test::top_candidate("Aves", "Paridae", "Parus", "major") + "')");

    // By hand, at the floor 0.5: France has the tit (0.9: CR) and the fox
    // (0.6499: VU) at the mean of (48, 2) and (50, 4); Kenya the fox
    // (0.4499: no level) and the rejected tit (0.9: CR); Chad only its tit
    // without a confidence (0.4498), the faint one is under the floor.
    const json all = travel("/travel");
    ASSERT_EQ(all["places"].size(), 3u) << all.dump();
    EXPECT_EQ(all["places"][0], json::parse(R"({"cc":"FR","country":"France","cr":1,"en":0,"lat":49.0,"lon":3.0,
                                                 "name":"France","species":2,"vu":1})"));
    const json ke = all["places"][1];
    EXPECT_EQ(std::tie(ke["name"], ke["country"], ke["cc"], ke["species"], ke["cr"], ke["en"], ke["vu"]),
              std::make_tuple(json("KE"), json(""), json("KE"), json(2), json(1), json(0), json(0)));
    ASSERT_TRUE(ke["lat"].is_number() && ke["lon"].is_number());
    EXPECT_TRUE(ke["lat"] >= -1 && ke["lat"] <= 1 && ke["lon"] >= 36 && ke["lon"] <= 38) << ke.dump();
    EXPECT_EQ(all["places"][2], json::parse(R"({"cc":"TD","country":"Chad","cr":0,"en":0,"lat":15.0,"lon":19.0,
                                                 "name":"Chad","species":1,"vu":0})"));
    EXPECT_EQ(all["countries"], 3);
    EXPECT_EQ(all["hotspots"], 2);  // Paris and Ndjamena
    // Furthest from France: Kenya. python3: 12742*asin(sqrt(hav)) from (49, 3).
    const double k = M_PI / 180, lat1 = 49 * k, lat2 = ke["lat"].get<double>() * k,
                 dl = (ke["lon"].get<double>() - 3) * k;
    const double hav = std::pow(std::sin((lat2 - lat1) / 2), 2) + std::cos(lat1) * std::cos(lat2) * std::pow(std::sin(dl / 2), 2);
    EXPECT_EQ(all["furthest"], (json{{"km", std::llround(12742 * std::asin(std::sqrt(hav)))}, {"place", "KE"}}));

    // Only "catalog" is read, as written; every distinct query keeps its own answer.
    std::size_t before = placed.dashboard_cache->snapshot().entries.size();
    EXPECT_EQ(travel("/travel?catalog="), all);
    EXPECT_EQ(travel("/travel?from=2030-01-01&species=Vulpes%20vulpes"), all);
    EXPECT_EQ(placed.dashboard_cache->snapshot().entries.size(), before + 2);
    const json main = travel("/travel?catalog=Main");
    ASSERT_EQ(main["places"].size(), 2u);
    EXPECT_EQ(main["places"][0]["name"], "France");
    EXPECT_EQ(main["places"][1]["name"], "KE");
    EXPECT_EQ(main["countries"], 2);
    EXPECT_EQ(travel("/travel?catalog=Other"), json::parse(R"({"countries":1,"furthest":{"km":0,"place":"Chad"},
        "hotspots":1,"places":[{"cc":"TD","country":"Chad","cr":0,"en":0,"lat":15.0,"lon":19.0,"name":"Chad",
        "species":1,"vu":0}]})"));
    EXPECT_EQ(travel("/travel?catalog=%20Main"),
              json::parse(R"({"countries":0,"furthest":null,"hotspots":0,"places":[]})"));

    // The context made from the state places Kenya with the bundled index.
    if (state.geo_index) {
        const json wired = ok("/travel");
        ASSERT_EQ(wired["places"].size(), 3u) << wired.dump();
        const json bundled_ke = wired["places"][1];
        EXPECT_TRUE(bundled_ke["lat"] >= -5 && bundled_ke["lat"] <= 5 && bundled_ke["lon"] >= 33 &&
                    bundled_ke["lon"] <= 42)
            << bundled_ke.dump();
    }
    // Without a country index Kenya has no place on the map.
    srv::HomeIndexContext unindexed = ctx;
    unindexed.geo_index = nullptr;
    unindexed.dashboard_cache = std::make_shared<srv::ResponseCache>();
    quillo_test::TestServer unindexed_server = serve_dashboards(unindexed);
    auto unplaced_reply = quillo_test::Client{unindexed_server.port}.get("/travel");
    ASSERT_EQ(unplaced_reply.status, 200);
    const json unplaced = json::parse(unplaced_reply.body);
    ASSERT_EQ(unplaced["places"].size(), 2u);
    EXPECT_EQ(unplaced["places"][1]["name"], "Chad");

    // A failed statement answers 500 with its text and keeps nothing.
    exec("ALTER TABLE images RENAME COLUMN geo_city TO geo_city_gone");
    before = placed.dashboard_cache->snapshot().entries.size();
    auto failed = placed_client.get("/travel?catalog=Main");
    EXPECT_EQ(failed.status, 500);
    EXPECT_TRUE(json::parse(failed.body)["error"].is_string()) << failed.body;
    EXPECT_LE(placed.dashboard_cache->snapshot().entries.size(), before);
    exec("ALTER TABLE images RENAME COLUMN geo_city_gone TO geo_city");
    EXPECT_EQ(travel("/travel?catalog=Main"), main);
}

namespace {

// A request answered outside a server: the test keeps its answer.
struct Answer {
    std::shared_ptr<std::optional<srv::Response>> got = std::make_shared<std::optional<srv::Response>>();
    srv::Responder responder() const {
        auto x = std::make_shared<srv::detail::Exchange>();
        x->deliver = [got = got](srv::Response&& r) { *got = std::move(r); };
        return srv::Responder(x);
    }
};

}  // namespace

TEST_F(DashboardRoutes, AnIdenticalRequestWaitsWithoutAThreadForItsLeadersAnswer) {
    std::promise<void> started, release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> runs{0};
    const srv::DashComputation compute = [&](quillo_core::db::Connection& conn) -> quillo_core::Result<srv::DashValue> {
        if (runs++ == 0) started.set_value();
        released.wait();
        auto n = conn.query_i64("SELECT COUNT(*) FROM detections");
        if (!n || !*n) return std::unexpected(quillo_core::Error("no count"));
        return srv::DashValue{json{{"boxes", **n}}, false};
    };
    Answer lead, waiter;
    std::thread leader([&] { srv::cached_read_json(ctx, "/probe", {}, "s", compute, lead.responder()); });
    started.get_future().wait();
    // The second request is back at once, unanswered: the leader answers it.
    srv::cached_read_json(ctx, "/probe", {}, "s", compute, waiter.responder());
    EXPECT_FALSE(*waiter.got);
    release.set_value();
    leader.join();
    ASSERT_TRUE(*lead.got && *waiter.got);
    EXPECT_EQ(runs.load(), 1);
    EXPECT_EQ((*waiter.got)->status, 200u);
    EXPECT_EQ((*waiter.got)->body, (*lead.got)->body);
    EXPECT_EQ(json::parse((*waiter.got)->body), (json{{"boxes", 6}}));  // the six boxes of the fixture
    EXPECT_TRUE(ctx.dashboard_cache->inflight.map.empty());

    // A failing leader hands its waiter the same 500.
    std::promise<void> started2, release2;
    std::shared_future<void> released2 = release2.get_future().share();
    const srv::DashComputation failing = [&](quillo_core::db::Connection& conn) -> quillo_core::Result<srv::DashValue> {
        started2.set_value();
        released2.wait();
        auto r = conn.query_i64("SELECT COUNT(no_such_column) FROM detections");
        if (r) return srv::DashValue{json::object(), false};
        return std::unexpected(std::move(r).error());
    };
    Answer lead2, waiter2;
    std::thread leader2([&] { srv::cached_read_json(ctx, "/probe", {}, "t", failing, lead2.responder()); });
    started2.get_future().wait();
    srv::cached_read_json(ctx, "/probe", {}, "t", failing, waiter2.responder());
    release2.set_value();
    leader2.join();
    ASSERT_TRUE(*lead2.got && *waiter2.got);
    EXPECT_EQ((*waiter2.got)->status, 500u);
    EXPECT_EQ((*waiter2.got)->body, (*lead2.got)->body);
    EXPECT_NE((*waiter2.got)->body.find("no_such_column"), std::string::npos) << (*waiter2.got)->body;
    EXPECT_EQ(ctx.dashboard_cache->snapshot().entries.count(srv::cache_key("/probe", {}, "t")), 0u);
}

// A leader that goes without an answer leaves its waiters to compute each
// for itself on the blocking pool; each stores what it computed.
TEST_F(DashboardRoutes, WaitersOfALeaderThatWentComputeForThemselves) {
    ASSERT_TRUE(ctx.blocking);
    std::atomic<int> runs{0};
    const srv::DashComputation compute = [&](quillo_core::db::Connection& conn) -> quillo_core::Result<srv::DashValue> {
        ++runs;
        auto n = conn.query_i64("SELECT COUNT(*) FROM detections");
        if (!n || !*n) return std::unexpected(quillo_core::Error("no count"));
        return srv::DashValue{json{{"boxes", **n}}, false};
    };
    const std::string key = srv::cache_key("/probe", {}, "gone");
    Answer first, second;
    {
        // The leader of this key, as the frame would have registered it.
        srv::InflightSlot lost(*ctx.dashboard_cache, key, Answer{}.responder());
        ASSERT_TRUE(lost.leader());
        srv::cached_read_json(ctx, "/probe", {}, "gone", compute, first.responder());
        srv::cached_read_json(ctx, "/probe", {}, "gone", compute, second.responder());
        EXPECT_FALSE(*first.got || *second.got);
        EXPECT_EQ(runs.load(), 0);
    }
    for (int spin = 0; spin < 2000 && !(*first.got && *second.got); ++spin)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    for (const Answer* a : {&first, &second}) {
        ASSERT_TRUE(*a->got);
        EXPECT_EQ((*a->got)->status, 200u) << (*a->got)->body;
        EXPECT_EQ(json::parse((*a->got)->body), (json{{"boxes", 6}}));
    }
    EXPECT_EQ(runs.load(), 2);
    EXPECT_EQ(ctx.dashboard_cache->snapshot().entries.count(key), 1u);
    EXPECT_TRUE(ctx.dashboard_cache->inflight.map.empty());
    // The next request is a hit.
    Answer third;
    srv::cached_read_json(ctx, "/probe", {}, "gone", compute, third.responder());
    ASSERT_TRUE(*third.got);
    EXPECT_EQ(runs.load(), 2);
}

// While a batch is paused an answer of an older generation is served
// within its window (30 times its compute time), marked stale; once the
// batch is done the next request computes again.
TEST_F(DashboardRoutes, APausedBatchServesAnOlderAnswerWithinItsWindow) {
    using namespace std::chrono_literals;
    auto now = std::make_shared<std::chrono::steady_clock::time_point>(std::chrono::steady_clock::now());
    srv::HomeIndexContext timed = ctx;
    timed.dashboard_cache = std::make_shared<srv::ResponseCache>([now] { return *now; });
    std::atomic<int> runs{0};
    const srv::DashComputation compute = [&](quillo_core::db::Connection& conn) -> quillo_core::Result<srv::DashValue> {
        ++runs;
        auto n = conn.query_i64("SELECT COUNT(*) FROM sessions");
        if (!n || !*n) return std::unexpected(quillo_core::Error("no count"));
        return srv::DashValue{json{{"sessions", **n}}, false};
    };
    auto ask = [&] {
        Answer a;
        srv::cached_read_json(timed, "/probe", {}, "s", compute, a.responder());
        EXPECT_TRUE(*a.got);
        return a.got->value_or(srv::Response{});
    };
    auto set_status = [&](srv::BatchStatus s) { state.batches->batch.with([s](srv::BatchState& b) { b.status = s; }); };

    // An answer that took 2 s, stored at this generation 30 s ago.
    const std::string key = srv::cache_key("/probe", {}, "s");
    timed.dashboard_cache->put_marked(key, state.data_gen->generation(),
                                      std::make_shared<const std::string>(R"({"sessions":3})"), 2s, false);
    *now += 30s;
    const auto before = state.data_gen->generation();
    exec("INSERT INTO sessions (catalog) VALUES ('Main')");
    ASSERT_EQ(count("SELECT COUNT(*) FROM sessions"), 4);
    ASSERT_NE(state.data_gen->generation(), before);

    set_status(srv::BatchStatus::paused);
    const auto stale = ask();
    EXPECT_EQ(stale.status, 200u);
    EXPECT_EQ(stale.body, R"({"sessions":3})");
    EXPECT_EQ(stale.header("x-quillo-stale"), "1");
    EXPECT_EQ(runs.load(), 0);

    // Past the window even a paused batch gets a fresh answer.
    *now += 31s;
    const auto late = ask();
    EXPECT_EQ(json::parse(late.body), (json{{"sessions", 4}}));
    EXPECT_EQ(late.header("x-quillo-stale"), std::nullopt);
    EXPECT_EQ(runs.load(), 1);

    // Done: an older answer is never served.
    timed.dashboard_cache->put_marked(key, before, std::make_shared<const std::string>(R"({"sessions":3})"), 2s,
                                      false);
    set_status(srv::BatchStatus::done);
    const auto fresh = ask();
    EXPECT_EQ(json::parse(fresh.body), (json{{"sessions", 4}}));
    EXPECT_EQ(fresh.header("x-quillo-stale"), std::nullopt);
    EXPECT_EQ(runs.load(), 2);
}

// A removal takes the exclusive side of the gate a dashboard computation
// holds shared: it waits for the computation, which answers as it began,
// and the next card shows the photo gone.
TEST_F(DashboardRoutes, ARemovalWaitsForARunningComputationAndTheNextCardShowsIt) {
    exec(fmt::format("INSERT INTO images (id, lr_id, catalog) VALUES (9, 'dropped', '{}')",
                     quillo_core::source::kIndependentCatalog));
    const json before = ok("/stats");
    ASSERT_EQ(before["analyzed"], 5);

    std::promise<void> started, release;
    std::shared_future<void> released = release.get_future().share();
    const srv::DashComputation slow = [&](quillo_core::db::Connection& conn) -> quillo_core::Result<srv::DashValue> {
        started.set_value();
        released.wait();
        auto n = conn.query_i64("SELECT COUNT(*) FROM images");
        if (!n || !*n) return std::unexpected(quillo_core::Error("no count"));
        return srv::DashValue{json{{"photos", **n}}, false};
    };
    Answer lead;
    std::thread leader([&] { srv::cached_read_json(ctx, "/probe", {}, "gate", slow, lead.responder()); });
    started.get_future().wait();

    std::atomic<bool> removed{false};
    json outcome;
    std::thread removal([&] {
        outcome = srv::source::independent_remove_photo(srv::SourcesContext(state), {"dropped"});
        removed = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(removed.load());  // held back by the computation
    release.set_value();
    leader.join();
    removal.join();
    EXPECT_EQ(outcome["ok"], true) << outcome.dump();
    EXPECT_EQ(outcome["images"], 1);
    ASSERT_TRUE(*lead.got);
    EXPECT_EQ((*lead.got)->status, 200u);
    EXPECT_EQ(json::parse((*lead.got)->body), (json{{"photos", 5}}));  // what it saw when it began

    const json after = ok("/stats");
    EXPECT_EQ(after["analyzed"], 4);
}
