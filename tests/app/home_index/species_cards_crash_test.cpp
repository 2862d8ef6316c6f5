// The species page of the running program on a generated library: the
// database road (index switched off) gives the page the index gives, and a
// program killed in the middle of its database computations starts again
// with nothing of them left in the database and the same page.
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <fstream>
#include <random>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/quillo_process.h"
#include "core/db/duckdb.h"
#include "core/migrations/database_migrations.h"
#include "support/test_support.h"
#include "tools/listing_db.h"

namespace {

using nlohmann::json;
namespace db = quillo_core::db;

std::filesystem::path db_file(const std::filesystem::path& home) { return home / "data" / "quillo.duckdb"; }

// The generated library, without the rows the two roads are known to read
// differently: the index keys a box by its validated species alone, holds
// no box whose photo is gone, and takes a card's texts from its validated
// boxes' own candidates.
void prepare_library(const std::filesystem::path& home) {
    std::filesystem::create_directories(home / "data");
    auto database = db::Database::open(db_file(home).string());
    ASSERT_TRUE(database) << database.error().to_string();
    auto conn = db::Connection::open(*database);
    ASSERT_TRUE(conn);
    ASSERT_TRUE(quillo_core::database_migrations::run_migrations(*conn));
    ASSERT_TRUE(quillo_tools::fill_listing_db(*conn, {300, 900}));
    ASSERT_TRUE(quillo_tools::add_listing_edge_rows(*conn));
    for (const char* sql :
         {"UPDATE detections SET validated_form = NULL",
          "UPDATE detections SET validated_species = NULL WHERE COALESCE(state, '') NOT IN ('validated', 'overridden')",
          "DELETE FROM detections WHERE image_id IS NULL OR image_id NOT IN (SELECT id FROM images)",
          "UPDATE detections SET candidates_geo = NULL WHERE state IN ('validated', 'overridden')", "CHECKPOINT"}) {
        auto r = conn->exec(sql);
        ASSERT_TRUE(r) << sql << ": " << r.error().to_string();
    }
}

// A started program that is killed when the test leaves it.
struct Running {
    quillo_test::Proc proc;
    bool up = false;
    std::string auth;

    // `release` names an existing file: the start-up passes then run at
    // once and say when each has finished.
    Running(const std::filesystem::path& home, bool index_off, const std::filesystem::path& release = {}) {
        std::vector<std::string> env;
        if (index_off) env.push_back("QUILLO_HOME_INDEX=0");
        if (!release.empty()) env.push_back("QUILLO_HOLD_ONE_SHOT=" + release.string());
        proc = quillo_test::start_quillo(home, "cards", {}, env);
        up = quillo_test::wait_for_text(proc.err, "listening on", std::chrono::seconds(120));
        if (up) auth = "X-Quillo-Token: " + quillo_test::read_token(home);
    }
    Running(const Running&) = delete;
    Running& operator=(const Running&) = delete;
    int stop(int sig) {
        if (proc.pid <= 0) return 0;
        ::kill(proc.pid, sig);
        const int rc = quillo_test::wait_exit(proc.pid);
        proc.pid = -1;
        return rc;
    }
    ~Running() { stop(SIGKILL); }
};

json sorted(json a) {
    if (!a.is_array()) return a;
    std::vector<std::string> items;
    for (const auto& v : a) items.push_back(v.dump());
    std::sort(items.begin(), items.end());
    json out = json::array();
    for (const auto& s : items) out.push_back(json::parse(s));
    return out;
}

// The page with its unordered lists in one order and each card's average
// confidence apart (the roads add the confidences in different orders).
struct Page {
    std::string body;
    std::map<std::pair<std::string, std::string>, json> conf;
};

Page page_of(const std::string& text) {
    json r = json::parse(text, nullptr, false);
    Page p;
    if (!r.is_object() || !r["cards"].is_array()) {
        p.body = text;
        return p;
    }
    for (auto& c : r["cards"]) {
        p.conf[{c.value("sci", ""), c.value("breed", "")}] = c["confAvg"];
        c.erase("confAvg");
        for (const char* k : {"groups", "catalogs", "breeds"}) c[k] = sorted(c[k]);
    }
    r["cards"] = sorted(r["cards"]);
    p.body = r.dump();
    return p;
}

void expect_same_page(const Page& a, const Page& b, const std::string& label) {
    EXPECT_EQ(a.body, b.body) << label;
    ASSERT_EQ(a.conf.size(), b.conf.size()) << label;
    for (const auto& [key, v] : a.conf) {
        auto it = b.conf.find(key);
        ASSERT_NE(it, b.conf.end()) << label << " " << key.first;
        if (v.is_number() && it->second.is_number()) {
            EXPECT_NEAR(v.get<double>(), it->second.get<double>(), 1e-9) << label << " " << key.first;
        } else {
            EXPECT_EQ(v, it->second) << label << " " << key.first;
        }
    }
}

// The page once two computations a second apart agree (the program's own
// passes after start may still touch the rows). `n` gives each request its
// own cache entry, so that every one is computed.
std::string settled_page(const Running& p, int& n) {
    quillo_test::Client c(static_cast<std::uint16_t>(quillo_test::test_port()));
    std::string last, last_page;
    for (int k = 0; k < 30; ++k) {
        const auto r = c.get("/species-cards?n=" + std::to_string(n++), {p.auth});
        EXPECT_EQ(r.status, 200) << r.body;
        if (r.status != 200) return {};
        const std::string page = page_of(r.body).body;
        if (page == last_page) return r.body;
        last = r.body;
        last_page = page;
        std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    ADD_FAILURE() << "the page kept changing";
    return last;
}

std::int64_t working_tables(const std::filesystem::path& home) {
    auto database = db::Database::open(db_file(home).string());
    EXPECT_TRUE(database) << database.error().to_string();
    if (!database) return -1;
    auto conn = db::Connection::open(*database);
    EXPECT_TRUE(conn);
    if (!conn) return -1;
    auto n = conn->query_i64("SELECT count(*) FROM duckdb_tables() WHERE table_name = 'species_cards_r'");
    EXPECT_TRUE(n) << n.error().to_string();
    return n && *n ? **n : -1;
}

TEST(SpeciesCardsCrash, TheDatabaseRoadSurvivesKillsAndGivesTheIndexPage) {
    quillo_test::TempDir home;
    prepare_library(home.path());
    if (HasFatalFailure()) return;
    int n = 0;

    std::string database_page;
    {
        // The first start's one-shot passes rewrite rows the page shows
        // (rarity, lineages) in steps; two equal pages a second apart can
        // fall between two steps, so the page is taken once they are over.
        const auto released = home.path() / "passes-released";
        std::ofstream(released) << "go";
        Running p(home.path(), true, released);
        ASSERT_TRUE(p.up) << quillo_test::slurp(p.proc.err);
        const auto limit = std::chrono::seconds(quillo_test::kSanitized ? 400 : 120);
        for (const char* pass : {"aesthetics", "thumbnail versions", "geography", "lrcat backfills", "taxonomy backfills"})
            ASSERT_TRUE(quillo_test::wait_for_text(p.proc.err, fmt::format("one-shot pass {} finished", pass), limit))
                << pass << "\n" << quillo_test::slurp(p.proc.err);
        database_page = settled_page(p, n);
        ASSERT_FALSE(database_page.empty());
        ASSERT_FALSE(json::parse(database_page)["cards"].empty()) << database_page;
        EXPECT_EQ(p.stop(SIGTERM), 0) << quillo_test::slurp(p.proc.err);
    }
    {
        Running p(home.path(), false);
        ASSERT_TRUE(p.up) << quillo_test::slurp(p.proc.err);
        const std::string index_page = settled_page(p, n);
        expect_same_page(page_of(database_page), page_of(index_page), "index road");
        EXPECT_EQ(p.stop(SIGTERM), 0) << quillo_test::slurp(p.proc.err);
    }

    // Kills at random instants while requests keep computing pages.
    std::mt19937 rng(20240229);
    const int kills = quillo_test::kSanitized ? 3 : 10;
    std::atomic<int> answered{0};  // pages computed to the end
    for (int round = 0; round < kills; ++round) {
        SCOPED_TRACE(round);
        Running p(home.path(), true);
        ASSERT_TRUE(p.up) << quillo_test::slurp(p.proc.err);
        std::atomic<bool> done{false};
        const int first = n;
        n += 1000;
        std::thread asker([&, first] {
            quillo_test::Client c(static_cast<std::uint16_t>(quillo_test::test_port()));
            for (int k = first; !done; ++k) {
                const auto r = c.get("/species-cards?n=" + std::to_string(k), {p.auth});
                if (r.status == 200) ++answered;
                else if (!r.error.empty()) return;  // the program is gone
            }
        });
        // Once one page is through, the next ones are being computed.
        const int before = answered;
        for (int k = 0; k < 600 && answered == before; ++k) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_GT(answered.load(), before) << "no page before the kill";
        std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 300)(rng)));
        EXPECT_EQ(p.stop(SIGKILL), 128 + SIGKILL);
        done = true;
        asker.join();
        EXPECT_EQ(working_tables(home.path()), 0);
    }

    Running p(home.path(), true);
    ASSERT_TRUE(p.up) << quillo_test::slurp(p.proc.err);
    expect_same_page(page_of(database_page), page_of(settled_page(p, n)), "after the kills");
    EXPECT_EQ(p.stop(SIGTERM), 0) << quillo_test::slurp(p.proc.err);
    EXPECT_EQ(working_tables(home.path()), 0);
}

}  // namespace
