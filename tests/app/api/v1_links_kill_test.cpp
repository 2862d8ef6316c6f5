// The running program killed with SIGKILL ten times while clients declare
// folders, PUT a source's links and POST photo references in batches of
// 1,000. After each kill, with the program stopped: no photo has two
// references for one application; each reference is the one it had before
// the round or one sent during it; every source's links are an array whose
// links are exactly those of its "catalog_linked" rows; and each folder is
// one source.
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <iostream>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/db/gate.h"
#include "core/migrations/migrations.h"
#include "tests/app/http/test_client.h"
#include "tests/app/quillo_process.h"
#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr int kPhotos = 3000;
constexpr int kBatch = 1000;
constexpr int kFolders = 20;
constexpr int kRounds = 10;

struct Stored {
    std::map<std::string, std::string> ref_of;  // lr_id -> the vantor reference
    std::int64_t duplicate_refs = 0;
    std::map<std::string, std::string> links_of;  // catalog -> links text (NULL as "")
    std::map<std::string, std::set<std::string>> linked;  // catalog -> the payloads of its catalog_linked rows
    std::map<std::string, std::int64_t> sources_per_path;
};

Stored read_stored(const fs::path& db_file) {
    auto gate = quillo_core::db::DbGate::open(db_file.string());
    if (!gate) throw std::runtime_error(gate.error().to_string());
    auto r = gate->read_pool->lock();
    auto rows = [&](const std::string& sql) {
        auto q = r->query(sql);
        if (!q) throw std::runtime_error(q.error().to_string() + ": " + sql);
        return *q->rows();
    };
    Stored s;
    for (const auto& row : rows("SELECT lr_id, ref FROM external_refs WHERE app = 'vantor'"))
        s.ref_of[row.str(0)] = row.str(1);
    s.duplicate_refs =
        rows("SELECT count(*) FROM (SELECT lr_id, app FROM external_refs GROUP BY ALL HAVING count(*) > 1)")[0].i64(0);
    for (const auto& row : rows("SELECT name, COALESCE(links, '') FROM catalogs")) s.links_of[row.str(0)] = row.str(1);
    for (const auto& row : rows("SELECT catalog, payload FROM changes WHERE kind = 'catalog_linked'"))
        s.linked[row.str(0)].insert(json::parse(row.str(1, ""), nullptr, false).dump());
    for (const auto& row : rows("SELECT rtrim(path, '/'), count(*) FROM catalogs WHERE kind = 'folder' GROUP BY 1"))
        s.sources_per_path[row.str(0)] = row.i64(1);
    return s;
}

}  // namespace

TEST(V1LinksKillLoop, KilledUnderDeclarationsAndLinksEveryWriteIsWholeOrAbsent) {
    quillo_test::TempDir home;
    const fs::path data = home / "data";
    const fs::path db_file = data / "quillo.duckdb";
    fs::create_directories(data);
    std::vector<std::string> folders;
    for (int k = 0; k < kFolders; ++k) {
        folders.push_back((home / "folders" / fmt::format("f{}", k)).string());
        fs::create_directories(folders.back());
    }
    {
        auto gate = quillo_core::db::DbGate::open(db_file.string());
        ASSERT_TRUE(gate) << gate.error().to_string();
        auto w = gate->writer->lock();
        ASSERT_TRUE(quillo_core::database_migrations::run_migrations(*w));
        ASSERT_TRUE(w->exec("INSERT INTO catalogs (name, path, kind) VALUES ('Main', '/lr/Main.lrcat', 'lightroom')"));
        ASSERT_TRUE(w->exec(fmt::format(
            "INSERT INTO images (lr_id, catalog, lr_path) SELECT 'p' || i, 'Main', '/p/' || i || '.jpg' "
            "FROM range({}) t(i)",
            kPhotos)));
    }

    std::mt19937 rng(20261229);
    int answered = 0, refs_moved = 0;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const Stored before = read_stored(db_file);

        auto proc = quillo_test::start_quillo(home.path(), fmt::format("round{}", round));
        ASSERT_TRUE(quillo_test::wait_for_text(proc.err, "listening on", std::chrono::seconds(60)))
            << quillo_test::slurp(proc.err);
        const std::vector<std::string> headers{"X-Quillo-Token: " + quillo_test::read_token(home.path()),
                                               "Content-Type: application/json"};
        const auto port = static_cast<std::uint16_t>(quillo_test::test_port());

        std::atomic<bool> stop{false};
        std::atomic<int> ok{0};
        std::atomic<int> batches_begun{0};
        std::vector<std::thread> clients;
        // Declarations of the folders, each with a link, in a random order.
        std::vector<int> order(kFolders);
        for (int k = 0; k < kFolders; ++k) order[k] = k;
        std::shuffle(order.begin(), order.end(), rng);
        clients.emplace_back([&] {
            quillo_test::Client c(port);
            for (int k : order) {
                if (stop) break;
                const json body{{"kind", "folder"},
                                {"catalog_path", folders[k]},
                                {"vantor_source_uuid", fmt::format("F{}-{}", k, round)}};
                if (c.request("POST", "/v1/sources/declare", headers, body.dump(), 5000).status == 200) ++ok;
            }
        });
        // The catalog's link, rewritten again and again.
        clients.emplace_back([&] {
            quillo_test::Client c(port);
            for (int n = 0; !stop && n < 2000; ++n) {
                const json body{{"source_uuid", fmt::format("U{}-{}", round, n)}, {"label", fmt::format("L{}", n)}};
                if (c.request("PUT", "/v1/sources/Main/links", headers, body.dump(), 5000).status == 200) ++ok;
            }
        });
        // Every photo's reference, 1,000 photos a call.
        clients.emplace_back([&] {
            quillo_test::Client c(port);
            for (int n = 0; !stop && n < 200; ++n) {
                const int first = (n % (kPhotos / kBatch)) * kBatch;
                json links = json::array();
                for (int i = first; i < first + kBatch; ++i)
                    links.push_back({{"photoId", fmt::format("p{}", i)}, {"ref", fmt::format("R{}-{}", round, n)}});
                ++batches_begun;
                if (c.request("POST", "/v1/photos/links", headers, json{{"links", links}}.dump(), 10000).status == 200)
                    ++ok;
            }
        });

        std::this_thread::sleep_for(std::chrono::milliseconds(300 + rng() % 4000));
        kill(proc.pid, SIGKILL);
        quillo_test::wait_exit(proc.pid);
        stop = true;
        for (auto& t : clients) t.join();
        answered += ok;

        const Stored after = read_stored(db_file);
        EXPECT_EQ(after.duplicate_refs, 0);
        // Each reference as it was, or one this round sent.
        const std::string prefix = fmt::format("R{}-", round);
        for (int i = 0; i < kPhotos; ++i) {
            const std::string id = fmt::format("p{}", i);
            const auto was = before.ref_of.find(id);
            const auto now = after.ref_of.find(id);
            if (now == after.ref_of.end()) {
                EXPECT_EQ(was, before.ref_of.end()) << id << " lost its reference " << was->second;
                continue;
            }
            if (was != before.ref_of.end() && now->second == was->second) continue;
            ASSERT_TRUE(now->second.starts_with(prefix)) << id << ": " << now->second;
            EXPECT_LT(std::stoi(now->second.substr(prefix.size())), batches_begun.load()) << id << ": " << now->second;
        }
        // Every source's links an array; every link stored has its journal
        // row and every journalled link is stored (each link this test
        // sends has a uuid of its own, so none is relabelled).
        for (const auto& [name, text] : after.links_of) {
            if (text.empty()) continue;
            const json links = json::parse(text, nullptr, false);
            ASSERT_TRUE(links.is_array()) << name << ": " << text;
            std::set<std::string> stored;
            for (const auto& link : links) stored.insert(link.dump());
            const auto journalled = after.linked.contains(name) ? after.linked.at(name) : std::set<std::string>{};
            EXPECT_EQ(stored, journalled) << name;
        }
        for (const auto& [name, payloads] : after.linked)
            EXPECT_TRUE(after.links_of.contains(name) && !after.links_of.at(name).empty())
                << name << ": " << payloads.size() << " journalled link(s), none stored";
        // One source per folder.
        for (const auto& [path, n] : after.sources_per_path) EXPECT_EQ(n, 1) << path;
        int moved = 0;
        for (const auto& [id, ref] : after.ref_of) moved += ref.starts_with(prefix);
        refs_moved += moved;
        std::cerr << fmt::format("[round {}] {} answered, {} batches begun, {} references from this round, {} sources\n",
                                 round, ok.load(), batches_begun.load(), moved, after.links_of.size());
    }
    // The kills came while the clients were busy, and their writes landed.
    EXPECT_GT(answered, 0);
    EXPECT_GT(refs_moved, 0);
}
