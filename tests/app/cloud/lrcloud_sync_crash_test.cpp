// Crash safety of the listing mirror: a child process mirrors a catalog of
// 100,000 assets served by the stand-in (20,000 under the sanitizers) and
// is killed with SIGKILL at a random page, ten times (three under the
// sanitizers). Each round serves the catalog with its own file names, so a
// page stored in part would mix two rounds. After each kill the database
// must open, each mirror page hold all its rows from a single listing or
// none, the pages stored be the listing's first ones, and no complete
// cursor exist; a last run to its end mirrors every asset from its own
// listing and records the cursor at the newest update time.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "app/cloud/api.h"
#include "app/cloud/lrcloud_stand_in.h"
#include "app/cloud/sync_listing.h"
#include "core/db/gate.h"
#include "core/migrations/migrations.h"
#include "core/store/lrcloud_assets.h"
#include "support/crash_child.h"
#include "support/test_support.h"

namespace {

namespace api = quillo_tauri::lrcloud::api;
namespace lrs = quillo_tauri::server::lrcloud_source;
namespace fs = std::filesystem;
using quillo_test::LrCloudStandIn;

constexpr const char* kDbEnv = "QUILLO_LRCLOUD_SYNC_CRASH_DB";
constexpr const char* kUrlEnv = "QUILLO_LRCLOUD_SYNC_CRASH_URL";
constexpr int kAssets = quillo_test::kSanitized ? 20'000 : 100'000;
constexpr int kPage = 500;
constexpr int kPages = kAssets / kPage;
constexpr int kKills = quillo_test::kSanitized ? 3 : 10;

struct FixedTokens : quillo_tauri::lrcloud::TokenSource {
    quillo_core::lrcloud::ApiResult<std::string> access_token(bool) override { return std::string("tok"); }
};

// Asset n was last updated n seconds after 2024-05-01T00:00:00.
std::string updated_of(int n) {
    return fmt::format("2024-05-{:02}T{:02}:{:02}:{:02}Z", 1 + n / 86400, (n / 3600) % 24, (n / 60) % 60, n % 60);
}

std::vector<LrCloudStandIn::CatalogAsset> catalog(const std::string& round) {
    std::vector<LrCloudStandIn::CatalogAsset> out;
    out.reserve(kAssets);
    for (int n = 0; n < kAssets; ++n) {
        LrCloudStandIn::CatalogAsset a;
        a.id = fmt::format("a{:06}", n);
        a.updated = updated_of(n);
        a.capture = "2024-04-01T08:00:00";
        a.file_name = fmt::format("{}-{:06}.jpg", round, n);
        a.develop = nlohmann::json{{"Exposure", n % 7}};
        out.push_back(std::move(a));
    }
    return out;
}

std::int64_t one(quillo_core::db::Connection& c, const std::string& sql) {
    auto n = c.query_i64(sql);
    EXPECT_TRUE(n && *n) << sql << (n ? "" : ": " + n.error().to_string());
    return n && *n ? **n : -1;
}

}  // namespace

TEST(LrCloudSyncCrashChild, Run) {
    const char* db = std::getenv(kDbEnv);
    if (!db) GTEST_SKIP() << "runs only as the crash test's child";
    auto gate = quillo_core::db::DbGate::open(db);
    ASSERT_TRUE(gate) << gate.error().to_string();
    auto client = api::Client::new_(std::string(std::getenv(kUrlEnv)) + "/v2", "standin-client",
                                    std::make_shared<FixedTokens>());
    client.retry_delays_ms = {0, 0};
    quillo_test::tell_parent("started");
    auto r = lrs::sync_listing(*gate->writer, client, "cat-S", api::never(),
                               [](std::uint64_t listed, const std::vector<api::Asset>&) {
                                   quillo_test::tell_parent(fmt::format("stored {}", listed));
                               });
    ASSERT_TRUE(r) << r.error().api.to_string();
    quillo_test::tell_parent("done");
}

TEST(LrCloudSyncCrash, KilledSyncsLeaveWholePagesAndNoCursorUntilTheListingEnds) {
    if (std::getenv(kDbEnv)) GTEST_SKIP();
    quillo_test::TempDir tmp;
    const std::string path = (tmp.path() / "mirror.duckdb").string();
    {
        auto gate = quillo_core::db::DbGate::open(path);
        ASSERT_TRUE(gate) << gate.error().to_string();
        auto w = gate->writer->lock();
        ASSERT_TRUE(quillo_core::database_migrations::run_migrations(*w));
    }
    LrCloudStandIn server;

    // Pages present, each whole and from one listing, the first ones; the
    // number of pages stored.
    const auto check = [&](bool complete) -> std::int64_t {
        auto gate = quillo_core::db::DbGate::open(path);
        EXPECT_TRUE(gate) << gate.error().to_string();
        if (!gate) return -1;
        auto w = gate->writer->lock();
        const std::string pages =
            "SELECT CAST(substr(asset_id, 2) AS INTEGER) // 500 AS page, count(*) AS n, "
            "count(DISTINCT split_part(file_name, '-', 1)) AS rounds FROM lrcloud_assets "
            "WHERE catalog_id = 'cat-S' GROUP BY page";
        EXPECT_EQ(one(*w, fmt::format("SELECT count(*) FROM ({}) WHERE n <> {} OR rounds <> 1", pages, kPage)), 0)
            << "a page stored in part";
        const std::int64_t stored = one(*w, fmt::format("SELECT count(*) FROM ({})", pages));
        EXPECT_EQ(one(*w, fmt::format("SELECT coalesce(max(page) + 1, 0) FROM ({})", pages)), stored)
            << "a later page stored before an earlier one";
        const std::int64_t cursors = one(*w, "SELECT count(*) FROM lrcloud_cursor WHERE catalog_id = 'cat-S'");
        if (!complete) {
            EXPECT_EQ(cursors, 0) << "a cursor before the listing ended";
        }
        return stored;
    };

    std::mt19937 rng(20261228);
    std::int64_t most = 0;
    for (int round = 0; round < kKills; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        server.set_catalog("cat-S", catalog(fmt::format("r{}", round)), kPage);
        server.on("GET", "/v2/catalog", {LrCloudStandIn::Reply::ok(R"({"id":"cat-S"})")});
        // Killed once this many pages are stored, a little later still.
        const int after = 1 + static_cast<int>(rng() % static_cast<unsigned>(kPages - 2));
        quillo_test::CrashChild child("LrCloudSyncCrashChild.Run", {{kDbEnv, path}, {kUrlEnv, server.base()}});
        const std::string line = fmt::format("stored {}", after * kPage);
        ASSERT_TRUE(child.wait_for_line(line)) << "the child ended before " << line;
        std::this_thread::sleep_for(std::chrono::microseconds(rng() % 20'000));
        child.kill();
        ASSERT_TRUE(child.killed_by_signal());
        const auto& lines = child.lines();
        ASSERT_TRUE(std::find(lines.begin(), lines.end(), "done") == lines.end()) << "the listing ended first";

        const std::int64_t stored = check(false);
        EXPECT_GE(stored, after) << "a page the child reported stored is gone";
        most = std::max(most, stored);
    }
    EXPECT_LT(most, kPages) << "every page was stored before a kill: the kills tested nothing";

    // A run to its end mirrors every asset from its own listing.
    server.set_catalog("cat-S", catalog("last"), kPage);
    quillo_test::CrashChild child("LrCloudSyncCrashChild.Run", {{kDbEnv, path}, {kUrlEnv, server.base()}});
    ASSERT_TRUE(child.wait_for_line("done"));
    // Its output ends when it does; then it is reaped.
    child.read_until([](const std::vector<std::string>&) { return false; });
    const int status = child.kill();
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(check(true), kPages);
    auto gate = quillo_core::db::DbGate::open(path);
    ASSERT_TRUE(gate);
    auto w = gate->writer->lock();
    EXPECT_EQ(one(*w, "SELECT count(*) FROM lrcloud_assets WHERE file_name LIKE 'last-%' AND NOT deleted"), kAssets);
    EXPECT_EQ(one(*w, "SELECT count(*) FROM lrcloud_cursor WHERE complete"), 1);
    auto cursor = quillo_core::store::read_listing_cursor(*w, "cat-S");
    ASSERT_TRUE(cursor);
    // The cursor keeps the update time without its zone letter.
    std::string newest = updated_of(kAssets - 1);
    newest.pop_back();
    EXPECT_EQ(*cursor, newest);
}
