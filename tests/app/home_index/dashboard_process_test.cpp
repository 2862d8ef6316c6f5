// The species page, the families summary, the live feed and the globe of
// the running program on a generated library.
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

}  // namespace
