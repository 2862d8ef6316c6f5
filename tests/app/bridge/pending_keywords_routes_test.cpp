// The catalog backlog routes and the plug-in's keyword report, over HTTP.
#include <atomic>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "app/analysis/identify_session.h"
#include "tests/app/analysis/plugin_client.h"
#include "tests/app/bridge/plugin_fixture.h"
#include "tests/app/http/test_server.h"

namespace {

using nlohmann::json;
namespace db = quillo_core::db;

// Runs the HTTP routes against a real server state and compares each reply with what the database
// or the plug-in state holds. Tests prepare that shared state directly, through the writer or
// under the mutex that guards the field, then call a route on the same state. Guards sit in blocks
// of their own, so that they are released before the next helper or request needs them. The later
// tests also push actions and let pollers fetch and confirm them.
struct Routes : quillo_test::PluginFixture {
    // The base class has built the state by now, and the client below needs the port, so the order
    // of these members matters.
    quillo_test::TestServer server = quillo_test::serve_routes(*state);
    quillo_test::Client client{server.port};

    json get(const std::string& path) {
        auto r = client.request("GET", path);
        EXPECT_EQ(r.status, 200) << r.body;
        // Parsing without exceptions turns a body that is not JSON into a discarded value, which
        // then fails the caller's comparison.
        return json::parse(r.body, nullptr, false);
    }
    // Unlike get(), this hands the status back unchecked, because some tests expect a 422.
    std::pair<long, json> post(const std::string& path, const std::string& body) {
        auto r = client.request("POST", path, {"Content-Type: application/json"}, body);
        return {r.status, json::parse(r.body, nullptr, false)};
    }
    void park(const std::string& lr_id, const std::string& catalog, const std::string& op) {
        auto w = state->writer->lock();
        // ASSERT leaves only this helper, so the test goes on after a failed insert, though it is
        // marked as failed.
        ASSERT_TRUE(quillo_core::store::insert_pending_keyword(*w, lr_id, catalog, op, "[]"));
    }
    std::int64_t count(const std::string& sql) {
        auto w = state->writer->lock();
        auto n = w->query_i64(sql);
        // A failed query or a NULL gives -1, which no COUNT(*) can equal, so it cannot pass for an
        // empty table.
        return n && *n ? **n : -1;
    }
};

TEST(PendingKeywordRoutes, BannerPerCatalogWithReachability) {
    Routes f;
    EXPECT_EQ(f.get("/pending-keywords"), json({{"catalogs", json::array()}, {"totalPhotos", 0}, {"totalOps", 0}}));
    {
        auto w = f.state->writer->lock();
        ASSERT_TRUE(w->execute("INSERT INTO catalogs (name, path, kind) VALUES ('Birds', ?, 'lightroom')",
                               db::params((f.tmp / "").string())));
        ASSERT_TRUE(w->exec("INSERT INTO catalogs (name, path, kind) VALUES ('Gone', '/nonexistent/quillo/x', 'lightroom')"));
    }
    // P is parked twice in Birds and counts as one photo with two ops. Birds thus has 2 photos and
    // 3 ops, and with one each for Mammals and Gone the totals are 4 and 5.
    f.park("P", "Birds", "write");
    f.park("P", "Birds", "fields");
    f.park("Q", "Birds", "write");
    f.park("M", "Mammals", "write");
    f.park("G", "Gone", "location");
    const json got = f.get("/pending-keywords");
    EXPECT_EQ(got["totalPhotos"], 4);
    EXPECT_EQ(got["totalOps"], 5);
    ASSERT_EQ(got["catalogs"].size(), 3u) << got.dump();
    EXPECT_EQ(got["catalogs"][0], json({{"name", "Birds"}, {"path", (f.tmp / "").string()}, {"reachable", true},
                                        {"photos", 2}, {"ops", 3}}));
    // Gone was parked after Mammals yet is listed before it: the expected order is by name, not by
    // insertion.
    EXPECT_EQ(got["catalogs"][1]["name"], "Gone");
    EXPECT_EQ(got["catalogs"][1]["reachable"], false);
    // A backlog catalog without a catalogs row has no path and cannot be reached.
    EXPECT_EQ(got["catalogs"][2], json({{"name", "Mammals"}, {"path", nullptr}, {"reachable", false}, {"photos", 1},
                                        {"ops", 1}}));
}

TEST(PendingKeywordRoutes, ClearKeepsOtherCatalogsByABoundName) {
    Routes f;
    const std::string quoted = "O'Brien";
    f.park("P", quoted, "write");
    f.park("Q", quoted, "remove");
    f.park("M", "Mammals", "write");
    // Spliced into a statement between quotes, this name would make the condition true for every
    // row.
    f.park("X", "x' OR '1'='1", "write");
    {
        auto w = f.state->writer->lock();
        quillo_core::store::insert_live_mark(*w, "P", quoted, "write", std::vector<std::string>{"a"});
        quillo_core::store::insert_live_mark(*w, "M", "Mammals", "write", std::vector<std::string>{"a"});
    }
    auto [status, body] = f.post("/pending-keywords/clear", json{{"catalog", quoted}}.dump());
    EXPECT_EQ(status, 200);
    EXPECT_EQ(body, json({{"ok", true}, {"deleted", 2}}));
    // Of the four parked rows, the two of O'Brien are gone; Mammals and the SQL-like name remain.
    EXPECT_EQ(f.count("SELECT COUNT(*) FROM pending_keywords"), 2);
    // The marks of photos left without backlog rows go with them.
    EXPECT_EQ(f.count("SELECT COUNT(*) FROM keyword_live_marks"), 1);
    EXPECT_EQ(f.count("SELECT COUNT(*) FROM keyword_live_marks WHERE lr_id = 'M'"), 1);
    // A name that looks like SQL is only a name.
    std::tie(status, body) = f.post("/pending-keywords/clear", json{{"catalog", "x' OR '1'='1"}}.dump());
    // Exactly 1: a condition that matched everything would have taken the Mammals row too and
    // answered 2.
    EXPECT_EQ(body, json({{"ok", true}, {"deleted", 1}}));
    EXPECT_EQ(f.count("SELECT COUNT(*) FROM pending_keywords WHERE catalog = 'Mammals'"), 1);
    // Without a catalog, everything goes.
    std::tie(status, body) = f.post("/pending-keywords/clear", "{}");
    EXPECT_EQ(body, json({{"ok", true}, {"deleted", 1}}));
    EXPECT_EQ(f.count("SELECT COUNT(*) FROM pending_keywords"), 0);
    // A catalog of the wrong type is refused rather than read as absent, which would clear the
    // whole backlog.
    EXPECT_EQ(f.post("/pending-keywords/clear", R"({"catalog": 3})").first, 422);
}

TEST(PendingKeywordRoutes, AFailedClearAnswersNotOkAndKeepsEveryRow) {
    Routes f;
    f.park("P", "Birds", "write");
    f.park("M", "Mammals", "write");
    // A table referring to the backlog makes DuckDB refuse to drop it, so
    // the rebuild fails after it copied the rows it keeps.
    {
        auto w = f.state->writer->lock();
        ASSERT_TRUE(w->exec("CREATE TABLE backlog_ref (id BIGINT REFERENCES pending_keywords(id))"));
    }
    auto [status, body] = f.post("/pending-keywords/clear", json{{"catalog", "Birds"}}.dump());
    // The failure shows only in the body, so a caller has to read "ok" and not the status.
    EXPECT_EQ(status, 200);
    EXPECT_EQ(body["ok"], false) << body.dump();
    EXPECT_EQ(body["deleted"], 0);
    EXPECT_TRUE(body.contains("error"));
    // Both rows are still there once each: Birds was not deleted, and Mammals was neither lost nor
    // doubled by the copy.
    EXPECT_EQ(f.count("SELECT COUNT(*) FROM pending_keywords"), 2);
}

TEST(PendingKeywordRoutes, FlushStatusAndKeywordReports) {
    Routes f;
    // Before any flush the reply is a JSON null, not an object of zeros.
    EXPECT_EQ(f.get("/pending-keywords/flush-status"), json(nullptr));
    {
        std::lock_guard lock(f.state->plugin->deliveries_mu);
        // Of 3 replayed writes 1 is confirmed and 1 parked, so one is still open and the expected
        // reply is not settled.
        quillo_tauri::server::bridge::FlushTrack t;
        t.catalog = "Birds";
        t.replayed = 3;
        t.confirmed = 1;
        t.parked = 1;
        f.state->plugin->deliveries.flush = t;
    }
    EXPECT_EQ(f.get("/pending-keywords/flush-status"),
              json({{"catalog", "Birds"}, {"replayed", 3}, {"confirmed", 1}, {"missing", 0}, {"parked", 1},
                    {"settled", false}}));

    auto [status, body] = f.post("/lr-keywords/report", R"({"lr_id":"P","keywords":["a","b"],"fields":{"title":"T"}})");
    EXPECT_EQ(body, json({{"ok", true}, {"lr_id", "P"}, {"count", 2}}));
    // A report without keywords counts as an empty list and replaces the earlier a and b; the
    // absent fields, by contrast, leave the stored ones alone.
    std::tie(status, body) = f.post("/lr-keywords/report", R"({"lr_id":"P"})");
    EXPECT_EQ(body, json({{"ok", true}, {"lr_id", "P"}, {"count", 0}}));
    {
        std::lock_guard lock(f.state->plugin->reported_keywords_mu);
        // at() throws when P has no entry, so this also checks that the empty list was stored and
        // the entry not erased.
        EXPECT_TRUE(f.state->plugin->reported_keywords.at("P").empty());
    }
    {
        std::lock_guard lock(f.state->plugin->reported_fields_mu);
        EXPECT_EQ(f.state->plugin->reported_fields.at("P"), json({{"title", "T"}})) << "kept when not sent again";
    }
    EXPECT_EQ(f.post("/lr-keywords/report", R"({"keywords":[]})").first, 422);
}

// Many plug-in pollers waiting at once: one push reaches exactly one.
TEST(PendingKeywordRoutes, OnePushReachesExactlyOneOfManyWaitingPolls) {
    Routes f;
    constexpr int kPolls = 64;
    // Declared after f and so destroyed first. A future from std::async waits for its thread when
    // destroyed, so even an early return from an ASSERT leaves no thread using f.
    std::vector<std::future<json>> polls;
    // The async policy is needed: a deferred task would start only at get(), and the count of
    // waiting polls would never reach 64.
    for (int i = 0; i < kPolls; ++i)
        polls.push_back(std::async(std::launch::async, [&f] {
            quillo_test::Client c(f.server.port);
            quillo_test::PluginPoller p{c};
            return p.poll(false, 30);
        }));
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < end) {
        {
            // Held for the size check only and released before the sleep, so that further polls
            // can register.
            std::lock_guard lock(f.state->plugin->queue_mu);
            if (f.state->plugin->waiting_polls.size() == kPolls) break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    {
        std::lock_guard lock(f.state->plugin->queue_mu);
        // The loop also ends at its deadline, so the count is checked again. With fewer polls
        // waiting, the push would not test the contest between them.
        ASSERT_EQ(f.state->plugin->waiting_polls.size(), static_cast<std::size_t>(kPolls));
    }
    (void)quillo_tauri::server::bridge::push_action(*f.state->plugin, quillo_test::write_kw("P", {"R", "Brace {x}"}));
    int got = 0;
    for (auto& p : polls) {
        const json actions = p.get();
        ASSERT_TRUE(actions.is_array()) << actions.dump();
        // Polls that lost the contest come back with an empty array, not an error.
        if (!actions.empty()) {
            ++got;
            EXPECT_EQ(actions[0]["keywords"][1], "Brace {x}");
        }
    }
    // 0 would mean that the action was lost, 2 or more that it was handed out repeatedly.
    EXPECT_EQ(got, 1);
}

TEST(PendingKeywordRoutes, ProcessingDoneEmptiesThePluginsProgress) {
    Routes f;
    EXPECT_EQ(f.post("/processing/done", "").second, json({{"ok", true}})) << "with no run under way";
    // Each field gets a value other than its empty one, so that a field the route forgot to reset
    // would show.
    f.state->identify->processing_progress.with([](auto& p) {
        p.label = "IMG_1.jpg";
        p.max_index = 7;
        p.total = 20;
        p.updated_at = 1000;
    });
    EXPECT_EQ(f.post("/processing/done", "").second, json({{"ok", true}}));
    const auto p = f.state->identify->processing_progress.get();
    EXPECT_FALSE(p.label);
    EXPECT_EQ(p.max_index, 0u);
    EXPECT_EQ(p.total, 0u);
    EXPECT_EQ(p.updated_at, 0u);
}

// What a confirmed field write put into the catalog is remembered, field by
// field, only where both the value and its mode were sent.
TEST(PendingKeywordRoutes, ConfirmedFieldWritesAreRecorded) {
    Routes f;
    quillo_test::PluginPoller plugin{f.client};
    (void)quillo_tauri::server::bridge::push_action(
        *f.state->plugin, json{{"type", "write_fields"}, {"lr_id", "P"}, {"title", "Blackbird"}, {"title_mode", "replace"},
                               {"caption", "No mode"}, {"keywords", {"A|B", "C"}}, {"keywords_mode", "append"}});
    (void)quillo_tauri::server::bridge::push_action(
        *f.state->plugin, json{{"type", "write_fields"}, {"lr_id", "Q"}, {"headline", "Unconfirmed"}, {"headline_mode", "replace"}});
    // Polling with acknowledgement gives each action the ack_id that the confirmation below needs.
    auto got = plugin.poll(true);
    ASSERT_EQ(got.size(), 2u);
    // Only the first action, the one for P, is confirmed. Q was delivered as well, so its missing
    // row shows that delivery alone records nothing.
    EXPECT_EQ(plugin.ack({got[0]["ack_id"].get<std::uint64_t>()})["confirmed"], 1);
    auto w = f.state->writer->lock();
    // The rows are written when the acknowledgement is handled, so the query follows it. Sorting
    // by field puts "keywords" before "title".
    auto rows = w->query("SELECT lr_id, field, value, mode FROM lr_written_fields ORDER BY lr_id, field");
    ASSERT_TRUE(rows);
    auto all = rows->rows();
    ASSERT_TRUE(all);
    std::vector<std::vector<std::string>> out;
    for (const auto& r : *all) out.push_back({r.str(0), r.str(1), r.str(2), r.str(3)});
    // The keyword list is stored as JSON text, with "A|B" kept as one name. The caption came
    // without a mode and has no row.
    EXPECT_EQ(out, (std::vector<std::vector<std::string>>{{"P", "keywords", R"(["A|B","C"])", "append"},
                                                         {"P", "title", "Blackbird", "replace"}}));
}

}  // namespace
