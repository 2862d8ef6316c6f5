// The species page, the families summary, the live feed and the globe of
// the running program on a generated library.
#include <chrono>
#include <cmath>
#include <fstream>
#include <map>
#include <set>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/http/middleware.h"
#include "app/quillo_process.h"
#include "core/migrations/database_migrations.h"
#include "support/test_support.h"
#include "tools/listing_db.h"

namespace {

using nlohmann::json;

// Whether every object in `v`, however deep, lists its keys in ascending
// byte order as they came over the wire.
bool keys_sorted(const nlohmann::ordered_json& v) {
    if (v.is_object()) {
        std::string last;
        bool first = true;
        for (const auto& [k, inner] : v.items()) {
            if (!first && !(last < k)) return false;
            first = false;
            last = k;
            if (!keys_sorted(inner)) return false;
        }
    } else if (v.is_array()) {
        for (const auto& inner : v)
            if (!keys_sorted(inner)) return false;
    }
    return true;
}

// What the two ways of computing a reply agree on where they may order it
// differently: the places' rows by place, without the country fields they
// read differently and with the position to four decimals (the sums run in
// another order); the gear rows as (gear, photo, group, day) and the cells
// as (gear, month, photos, photos per group), each by name.
std::multiset<std::string> as_set(const json& reply) {
    std::multiset<std::string> out;
    if (reply.contains("places")) {
        for (json row : reply["places"]) {
            row.erase("country");
            row.erase("cc");
            for (const char* axis : {"lat", "lon"})
                if (row[axis].is_number()) row[axis] = std::lround(row[axis].get<double>() * 1e4);
            out.insert(row.dump());
        }
    } else if (reply.contains("cells")) {
        for (const auto& c : reply["cells"]) {
            std::map<std::string, json> per_group;
            for (const auto& g : c[3]) per_group[reply["groups"][g[0].get<std::size_t>()]] = g[1];
            out.insert(json::array({reply["gears"][c[0].get<std::size_t>()], c[1], c[2], per_group}).dump());
        }
    } else {
        for (const auto& r : reply.at("rows"))
            out.insert(json::array({reply["gears"][r[0].get<std::size_t>()], r[1],
                                    reply["groups"][r[2].get<std::size_t>()], r[3]})
                           .dump());
    }
    return out;
}

std::size_t stats_lines(const std::filesystem::path& err) {
    const std::string text = quillo_test::slurp(err);
    std::size_t n = 0;
    for (auto at = text.find("[quillo] stats:"); at != std::string::npos; at = text.find("[quillo] stats:", at + 1)) ++n;
    return n;
}

TEST(DashboardProcess, CardsFamiliesFeedAndGlobe) {
    quillo_test::TempDir home;
    {
        std::filesystem::create_directories(home.path() / "data");
        auto database = quillo_core::db::Database::open((home.path() / "data" / "quillo.duckdb").string());
        ASSERT_TRUE(database) << database.error().to_string();
        auto conn = quillo_core::db::Connection::open(*database);
        ASSERT_TRUE(conn);
        ASSERT_TRUE(quillo_core::database_migrations::run_migrations(*conn));
        ASSERT_TRUE(quillo_tools::fill_listing_db(*conn, {300, 900}));
    }
    quillo_test::Program p(home.path(), "dash");
    ASSERT_TRUE(p.up) << quillo_test::slurp(p.proc.err);
    auto c = p.client();
    const std::vector<std::string> auth{p.auth};

    auto bad = c.get("/species-cards?min_conf=abc", auth);
    EXPECT_EQ(bad.status, 400);
    EXPECT_TRUE(bad.body.starts_with("Failed to deserialize query string")) << bad.body;
    bad = c.get("/species-cards?lens=a&lens=b", auth);
    EXPECT_EQ(bad.status, 400);
    EXPECT_NE(bad.body.find("duplicate field"), std::string::npos) << bad.body;

    const auto cards = c.get("/species-cards", auth);
    ASSERT_EQ(cards.status, 200) << cards.body;
    EXPECT_FALSE(json::parse(cards.body)["cards"].empty());
    const auto loose = c.get("/species-cards?min_conf=0.3", auth);
    ASSERT_EQ(loose.status, 200) << loose.body;
    EXPECT_NE(loose.body, cards.body);

    for (const char* path : {"/families/summary?tot_groups=bird", "/analysis/recent", "/globe/cells",
                             "/species-cards"}) {
        const auto with = c.get(path, auth);
        EXPECT_EQ(with.status, 200) << path << ": " << with.body;
        EXPECT_TRUE(json::parse(with.body, nullptr, false).is_object()) << path;
        EXPECT_EQ(c.get(path).status, 401) << path;
    }
    EXPECT_EQ(p.stop(), 0);
}

TEST(DashboardProcess, IdenticalStatsAtOnceShareOneComputationAndTravelAnswers) {
    quillo_test::TempDir home;
    {
        std::filesystem::create_directories(home.path() / "data");
        auto database = quillo_core::db::Database::open((home.path() / "data" / "quillo.duckdb").string());
        ASSERT_TRUE(database) << database.error().to_string();
        auto conn = quillo_core::db::Connection::open(*database);
        ASSERT_TRUE(conn);
        ASSERT_TRUE(quillo_core::database_migrations::run_migrations(*conn));
        ASSERT_TRUE(quillo_tools::fill_listing_db(*conn, {2000, 6000}));
    }
    quillo_test::Program p(home.path(), "dash-once");
    ASSERT_TRUE(p.up) << quillo_test::slurp(p.proc.err);
    const std::vector<std::string> auth{p.auth};
    auto computed = [&] {
        const std::string err = quillo_test::slurp(p.proc.err);
        std::size_t n = 0;
        for (auto at = err.find("[quillo] stats:"); at != std::string::npos; at = err.find("[quillo] stats:", at + 1))
            ++n;
        return n;
    };
    // Start-up work may still be writing: wait until an answer stays valid
    // for a whole second (the passes of a fresh start write in bursts, and
    // on a loaded machine their gaps outlast a quarter of a second).
    auto c = p.client();
    for (int i = 0, quiet = 0; i < 160 && quiet < 4; ++i) {
        ASSERT_EQ(c.get("/stats", auth).status, 200);
        const std::size_t n = computed();
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
        ASSERT_EQ(c.get("/stats", auth).status, 200);
        quiet = computed() == n ? quiet + 1 : 0;
    }
    // A new floor is a new key: twenty identical requests at once compute it once.
    {
        // Under the sanitizers a start-up pass can still hold the writer
        // for a long while on a busy machine.
        const auto set = c.request("POST", "/settings", {p.auth, "Content-Type: application/json"},
                                   R"({"rtdetr_min_confidence": 0.4})", quillo_test::kSanitized ? 180000 : 20000);
        ASSERT_EQ(set.status, 200) << set.body << quillo_test::slurp(p.proc.err);
    }
    const std::size_t before = computed();
    std::vector<quillo_test::Reply> replies(20);
    {
        std::vector<std::thread> threads;
        for (auto& r : replies)
            threads.emplace_back([&p, &auth, &r] { r = p.client().get("/stats", auth); });
        for (auto& t : threads) t.join();
    }
    for (const auto& r : replies) {
        EXPECT_EQ(r.status, 200) << r.body;
        EXPECT_EQ(r.body, replies[0].body);
    }
    // One computation for the twenty. The passes of a fresh start may still
    // move the data generation meanwhile (under the sanitizers on a busy
    // machine a few times), and each move rightly asks for a new answer;
    // without sharing nearly all of the twenty would compute, so fewer than
    // half computing shows they share.
    EXPECT_GE(computed(), before + 1);
    EXPECT_LT(computed(), before + 10) << quillo_test::slurp(p.proc.err);

    const auto travel = c.get("/travel", auth);
    ASSERT_EQ(travel.status, 200) << travel.body;
    const json body = json::parse(travel.body);
    for (const char* key : {"countries", "furthest", "hotspots", "places"}) EXPECT_TRUE(body.contains(key)) << key;
    EXPECT_FALSE(body["places"].empty());
    EXPECT_EQ(p.client().get("/travel").status, 401);
    EXPECT_EQ(p.stop(), 0);
}

// Every dashboard route of the running program: its answer with the token,
// the refusals without it or from another site, and the same body with the
// home index switched off as with it.
TEST(DashboardProcess, EveryRouteAnswersTheSameWithAndWithoutTheIndex) {
    quillo_test::TempDir home;
    {
        std::filesystem::create_directories(home.path() / "data");
        auto database = quillo_core::db::Database::open((home.path() / "data" / "quillo.duckdb").string());
        ASSERT_TRUE(database) << database.error().to_string();
        auto conn = quillo_core::db::Connection::open(*database);
        ASSERT_TRUE(conn);
        ASSERT_TRUE(quillo_core::database_migrations::run_migrations(*conn));
        ASSERT_TRUE(quillo_tools::fill_listing_db(*conn, {600, 1800, 3}));
        ASSERT_TRUE(quillo_tools::add_listing_edge_rows(*conn));
        ASSERT_TRUE(quillo_tools::add_seeded_edge_rows(*conn, 3));
        // The rows on which the two readings of a species key differ, and
        // boxes of photos that are gone, which only the database counts.
        ASSERT_TRUE(conn->exec("UPDATE detections SET validated_form = NULL"));
        ASSERT_TRUE(conn->exec("UPDATE detections SET validated_species = NULL "
                               "WHERE COALESCE(state, '') NOT IN ('validated', 'overridden')"));
        ASSERT_TRUE(conn->exec("DELETE FROM detections WHERE image_id IS NULL OR image_id NOT IN (SELECT id FROM images)"));
    }
    const std::vector<std::string> routes = {
        "/stats",
        "/catalog-stats?catalog=Main",
        "/iucn/summary",
        "/iucn/summary?fams=bird&groups=%7B%22cls%22%3A%7B%22aves%22%3A%22bird%22%7D%7D",
        "/sessions",
        "/share/card-facts?ids=gen:1,gen:2,edge:0&sci=Circus%20cyaneus|Vulpes%20vulpes",
        "/places",
        "/places?catalog=Main",
        "/share/first-seen",
        "/travel",
        "/timeline/days",
        "/timeline/days?res=hour&catalog=Main",
        "/gear/rows",
        "/gear/rows?axis=cameraModel&shape=cells",
        "/gear/summary",
        "/gear/summary?axis=cameraModel&places=France"};
    const std::string shell = "Origin: " + quillo_tauri::server::ShellOrigins(false).list().at(0);

    auto settle = [](quillo_test::Program& p) {
        // Start-up work may still be writing: wait until an answer stays valid.
        auto c = p.client();
        for (int i = 0; i < 40; ++i) {
            ASSERT_EQ(c.get("/stats", {p.auth}).status, 200);
            const std::size_t n = stats_lines(p.proc.err);
            std::this_thread::sleep_for(std::chrono::milliseconds(250));
            ASSERT_EQ(c.get("/stats", {p.auth}).status, 200);
            if (stats_lines(p.proc.err) == n) break;
        }
    };
    auto collect = [&](quillo_test::Program& p) {
        std::map<std::string, json> bodies;
        auto c = p.client();
        for (const auto& route : routes) {
            const auto r = c.get(route, {p.auth, shell});
            EXPECT_EQ(r.status, 200) << route << ": " << r.body;
            const auto ordered = nlohmann::ordered_json::parse(r.body, nullptr, false);
            EXPECT_TRUE(ordered.is_object()) << route;
            EXPECT_TRUE(keys_sorted(ordered)) << route << ": " << r.body;
            EXPECT_EQ(r.header("access-control-expose-headers"), "x-quillo-stale") << route;
            EXPECT_EQ(c.get(route).status, 401) << route;
            EXPECT_EQ(c.get(route, {p.auth, "Sec-Fetch-Site: cross-site"}).status, 403) << route;
            bodies[route] = json::parse(r.body, nullptr, false);
        }
        return bodies;
    };

    // The one-shot passes of a first start rewrite what the cards read:
    // the place labels name the photos' nearest cities, the rarity backfill
    // sets every box's threatened level, photo by photo. Their writes are
    // background writes, during which the cards may be answered from the
    // cache, so a quiet /stats does not show they are over; a pass cut by a
    // stop runs again at the next start. Both readings must see the same
    // data: a first run lets every pass finish, each one saying so when
    // released at once through the hold override.
    {
        const auto released = home.path() / "passes-released";
        std::ofstream(released) << "go";
        quillo_test::Program p(home.path(), "dash-labels", {"QUILLO_HOLD_ONE_SHOT=" + released.string()});
        ASSERT_TRUE(p.up) << quillo_test::slurp(p.proc.err);
        const auto limit = std::chrono::seconds(quillo_test::kSanitized ? 400 : 120);
        ASSERT_TRUE(quillo_test::wait_for_text(p.proc.err, "nommee(s) d'apres la ville la plus proche", limit))
            << quillo_test::slurp(p.proc.err);
        for (const char* pass : {"aesthetics", "thumbnail versions", "geography", "lrcat backfills", "taxonomy backfills"})
            ASSERT_TRUE(quillo_test::wait_for_text(p.proc.err, fmt::format("one-shot pass {} finished", pass), limit))
                << pass << "\n" << quillo_test::slurp(p.proc.err);
        EXPECT_EQ(p.stop(), 0);
    }
    std::map<std::string, json> with_index;
    {
        quillo_test::Program p(home.path(), "dash-index");
        ASSERT_TRUE(p.up) << quillo_test::slurp(p.proc.err);
        settle(p);
        with_index = collect(p);
        auto c = p.client();
        // No catalog: the zero object at once, without computing the card.
        const std::size_t before = stats_lines(p.proc.err);
        const auto zero = c.get("/catalog-stats?catalog=", {p.auth});
        ASSERT_EQ(zero.status, 200);
        EXPECT_EQ(json::parse(zero.body),
                  json::parse(R"({"catalog":"","sessions":0,"images":0,"imagesToReview":0,"analyzed":0,)"
                              R"("withoutAnimals":0,"speciesFound":0,"detections":0,"validated":0,)"
                              R"("validatedPhotos":0,"classCounts":{}})"));
        EXPECT_EQ(stats_lines(p.proc.err), before);
        // An empty catalog is every catalog; an unreadable grouping is none.
        EXPECT_EQ(c.get("/sessions?catalog=", {p.auth}).body, c.get("/sessions", {p.auth}).body);
        EXPECT_EQ(c.get("/iucn/summary?groups=not-json", {p.auth}).body, c.get("/iucn/summary", {p.auth}).body);
        EXPECT_EQ(p.stop(), 0);
    }
    std::map<std::string, json> without_index;
    {
        quillo_test::Program p(home.path(), "dash-sql", {"QUILLO_HOME_INDEX=0"});
        ASSERT_TRUE(p.up) << quillo_test::slurp(p.proc.err);
        settle(p);
        without_index = collect(p);
        EXPECT_EQ(p.stop(), 0);
    }
    for (const auto& route : routes) {
        json a = with_index[route], b = without_index[route];
        if (route.starts_with("/places") || route.starts_with("/gear/rows")) {
            EXPECT_EQ(as_set(a), as_set(b)) << route;
        } else {
            EXPECT_EQ(a, b) << route;
        }
    }
    EXPECT_FALSE(with_index["/places"]["places"].empty());
    EXPECT_FALSE(with_index["/timeline/days"]["buckets"].empty());
    EXPECT_FALSE(with_index["/gear/summary"]["rows"].empty());
}

}  // namespace
