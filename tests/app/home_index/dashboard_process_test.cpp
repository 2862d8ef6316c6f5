// The species page, the families summary, the live feed and the globe of
// the running program on a generated library.
#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/quillo_process.h"
#include "core/migrations/database_migrations.h"
#include "support/test_support.h"
#include "tools/listing_db.h"

namespace {

using nlohmann::json;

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
    // Start-up work may still be writing: wait until an answer stays valid.
    auto c = p.client();
    for (int i = 0; i < 40; ++i) {
        ASSERT_EQ(c.get("/stats", auth).status, 200);
        const std::size_t n = computed();
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
        ASSERT_EQ(c.get("/stats", auth).status, 200);
        if (computed() == n) break;
    }
    // A new floor is a new key: twenty identical requests at once compute it once.
    ASSERT_EQ(c.request("POST", "/settings", {p.auth, "Content-Type: application/json"},
                        R"({"rtdetr_min_confidence": 0.4})")
                  .status,
              200);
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
    // move the data generation once or twice meanwhile, and each move
    // rightly asks for a new answer; without sharing most of the twenty
    // would compute.
    EXPECT_GE(computed(), before + 1);
    EXPECT_LE(computed(), before + 3) << quillo_test::slurp(p.proc.err);

    const auto travel = c.get("/travel", auth);
    ASSERT_EQ(travel.status, 200) << travel.body;
    const json body = json::parse(travel.body);
    for (const char* key : {"countries", "furthest", "hotspots", "places"}) EXPECT_TRUE(body.contains(key)) << key;
    EXPECT_FALSE(body["places"].empty());
    EXPECT_EQ(p.client().get("/travel").status, 401);
    EXPECT_EQ(p.stop(), 0);
}

}  // namespace
