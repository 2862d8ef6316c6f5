// The Photos library scan killed (SIGKILL) at random points, then started
// again and rescanned, ten times over a 300-asset stand-in library: the
// database always opens, a photo is stored with all its boxes or not at
// all, nothing is retired, the poison list names only assets that were in
// flight at a kill, and the last scan leaves every other asset stored once.
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/db/duckdb.h"
#include "core/db/gate.h"
#include "core/migrations/migrations.h"
#include "core/support/config.h"
#include "support/darknet_library.h"
#include "support/test_support.h"
#include "tests/app/http/test_client.h"
#include "tests/app/quillo_process.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// A smaller library and fewer kills under the sanitizers, where each
// photo's analysis is many times slower: the same paths, in their time.
constexpr int kAssets = quillo_test::kSanitized ? 90 : 300;
constexpr int kKills = quillo_test::kSanitized ? 3 : 10;

std::string asset_id(int i) { return fmt::format("K{:03}/L0/001", i); }

struct AppleScanKillLoop : ::testing::Test {
    quillo_test::TempDir home;
    fs::path fx = quillo_test::fixtures_dir();
    fs::path manifest = home / "photos-standin.json";

    std::optional<std::string> missing() {
        std::vector<fs::path> needed{quillo_core::config::resources_root() / "models" / "01ef96.pak"};
        for (const char* p : quillo_test::kDarknetPhotos) needed.push_back(fx / "darknet" / p);
        return quillo_test::missing_fixture(needed);
    }
    void prepare() {
        fs::create_directories(home / "data");
        std::ofstream(home / ".quillo-config.json")
            << json{{"resources_dir", quillo_core::config::resources_root().string()}}.dump();
        json assets = json::array();
        for (int i = 0; i < kAssets; ++i) {
            const char* photo = quillo_test::kDarknetPhotos[i % std::size(quillo_test::kDarknetPhotos)];
            assets.push_back({{"id", asset_id(i)}, {"file", (fx / "darknet" / photo).string()}, {"modified", 1000 + i}});
        }
        std::ofstream(manifest) << json{{"assets", assets}}.dump();
        auto gate = quillo_core::db::DbGate::open((home / "data" / "quillo.duckdb").string());
        ASSERT_TRUE(gate) << gate.error().to_string();
        auto w = gate->writer->lock();
        ASSERT_TRUE(quillo_core::database_migrations::run_migrations(*w));
        ASSERT_TRUE(w->exec("INSERT INTO settings (key, value) VALUES ('skip_small_images', '0')"));
    }
    quillo_test::Proc start(const std::string& name) {
        auto p = quillo_test::start_quillo(home.path(), name, {}, {"QUILLO_PHOTOS_STANDIN=" + manifest.string()});
        EXPECT_TRUE(quillo_test::wait_for_text(p.err, "listening on", std::chrono::seconds(120)))
            << quillo_test::slurp(p.err);
        return p;
    }
    std::string auth() { return "X-Quillo-Token: " + quillo_test::read_token(home.path()); }
    quillo_test::Client client() { return quillo_test::Client(static_cast<std::uint16_t>(quillo_test::test_port())); }
    json post(const std::string& path, const json& body) {
        auto r = client().request("POST", path, {auth(), "Content-Type: application/json"}, body.dump());
        EXPECT_EQ(r.status, 200) << r.body;
        return json::parse(r.body, nullptr, false);
    }
    json batch() { return json::parse(client().get("/batch", {auth()}).body, nullptr, false); }

    // lr_id → number of boxes, read by a fresh opening of the database.
    std::map<std::string, int> stored() {
        std::map<std::string, int> out;
        auto gate = quillo_core::db::DbGate::open((home / "data" / "quillo.duckdb").string());
        EXPECT_TRUE(gate) << (gate ? "" : gate.error().to_string());
        if (!gate) return out;
        auto w = gate->writer->lock();
        auto q = w->query(
            "SELECT i.lr_id, COUNT(d.id)::VARCHAR FROM images i LEFT JOIN detections d ON d.image_id = i.id "
            "WHERE i.catalog = 'Apple Photos' GROUP BY i.id, i.lr_id");
        EXPECT_TRUE(q);
        if (q)
            (void)q->for_each([&](const quillo_core::db::Row& r) {
                const std::string id = r.str(0, "");
                EXPECT_FALSE(out.contains(id)) << "stored twice: " << id;
                out[id] = std::stoi(r.str(1, "0"));
                return true;
            });
        return out;
    }
    // The assets the journal shows started and not done.
    std::set<std::string> in_flight() {
        std::set<std::string> open;
        std::ifstream in(home / "data" / "apple_inflight.log");
        for (std::string line; std::getline(in, line);) {
            if (line.starts_with("S ")) open.insert(line.substr(2));
            if (line.starts_with("D ")) open.erase(line.substr(2));
            if (line == "E") open.clear();
        }
        return open;
    }
};

TEST_F(AppleScanKillLoop, EveryKillLeavesWholePhotosAndTheLastScanStoresTheRestOnce) {
    QUILLO_NEED_FIXTURES(missing());
    prepare();
    std::mt19937 rng(20261229);
    std::set<std::string> suspects;
    std::size_t stored_before = 0;
    int mid_scan = 0;  // kills that struck a running scan
    for (int round = 0; round < kKills; ++round) {
        SCOPED_TRACE(round);
        auto p = start(fmt::format("kill{}", round));
        const json asked =
            round == 0 ? post("/source/add", {{"kind", "apple"}}) : post("/source/scan", {{"name", "Apple Photos"}});
        ASSERT_EQ(asked.value("ok", false), true) << asked;
        // A random number of photos analysed in this run, then the kill.
        const int target = std::uniform_int_distribution<int>(0, 20)(rng);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(3);
        for (;;) {
            const json b = batch();
            const bool running = b.is_object() && b.value("kind", "") == "apple" && b.value("active", false);
            if (running && b.value("done", 0) >= target) {
                ++mid_scan;
                break;
            }
            if (b.is_object() && b.value("kind", "") == "apple" && !running && b.value("status", "") == "done") break;
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << b.dump();
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        ASSERT_EQ(kill(p.pid, SIGKILL), 0);
        quillo_test::wait_exit(p.pid);
        for (const auto& id : in_flight()) suspects.insert(id);

        const auto now = stored();
        EXPECT_GE(now.size(), stored_before) << "nothing is retired";
        stored_before = now.size();
    }

    EXPECT_GT(mid_scan, kKills / 2) << "most kills strike a running scan";
    EXPECT_GT(stored_before, 0u);
    EXPECT_LT(stored_before, static_cast<std::size_t>(kAssets)) << "the kills came before the scan could end";

    auto p = start("last");
    const json asked = post("/source/scan", {{"name", "Apple Photos"}});
    ASSERT_EQ(asked.value("ok", false), true) << asked;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(10);
    for (;;) {
        const json b = batch();
        if (b.is_object() && b.value("kind", "") == "apple" && !b.value("active", true) &&
            b.value("status", "") == "done" && quillo_test::slurp(p.err).find("BATCH DONE (apple)") != std::string::npos)
            break;
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << b.dump();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(kill(p.pid, SIGTERM), 0);
    quillo_test::wait_exit(p.pid);

    // The poison list: sorted, unique, only assets in flight at a kill.
    std::vector<std::string> poison;
    {
        std::ifstream in(home / "data" / "apple_poison.txt");
        for (std::string line; std::getline(in, line);)
            if (!line.empty()) poison.push_back(line);
    }
    EXPECT_TRUE(std::is_sorted(poison.begin(), poison.end()));
    EXPECT_EQ(std::set<std::string>(poison.begin(), poison.end()).size(), poison.size());
    for (const auto& id : poison) EXPECT_TRUE(suspects.contains(id)) << id << " was not in flight at a kill";

    // Every other asset is stored once, with the boxes its picture gives:
    // the same number for every copy of one sample photo.
    const auto rows = stored();
    std::map<std::string, std::set<int>> boxes_by_photo;
    for (int i = 0; i < kAssets; ++i) {
        const std::string id = asset_id(i);
        const bool poisoned = std::find(poison.begin(), poison.end(), id) != poison.end();
        auto it = rows.find("ap:" + id);
        if (poisoned) {
            continue;  // set aside: stored or not, depending on when it was poisoned
        }
        ASSERT_NE(it, rows.end()) << id << " was never stored";
        boxes_by_photo[quillo_test::kDarknetPhotos[i % std::size(quillo_test::kDarknetPhotos)]].insert(it->second);
    }
    for (const auto& [photo, counts] : boxes_by_photo)
        EXPECT_EQ(counts.size(), 1u) << photo << ": copies stored with different numbers of boxes";
}

}  // namespace
