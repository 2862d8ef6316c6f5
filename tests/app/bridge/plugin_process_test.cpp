// The plug-in's side of the running program, driven by the stand-in
// plug-in: token, heartbeat, acknowledged long poll, redelivery of what it
// leaves unconfirmed and the parking of what it never confirms.
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <atomic>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/db/gate.h"
#include "core/migrations/migrations.h"
#include "tests/app/analysis/plugin_client.h"
#include "tests/app/bridge/fake_plugin.h"
#include "tests/app/quillo_process.h"
#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;
namespace db = quillo_core::db;
using nlohmann::json;
using Fake = quillo_test::FakePlugin;

std::size_t count_for(const std::vector<json>& got, const std::string& lr_id) {
    std::size_t n = 0;
    for (const auto& a : got) n += a.value("lr_id", "") == lr_id;
    return n;
}

TEST(PluginProcess, ConfirmedWritesAreJournalledAndUnconfirmedOnesParkedAfterFiveDeliveries) {
    quillo_test::IsolatedHome isolated;
    quillo_test::TempDir home;
    fs::create_directories(home / "data");
    {
        auto gate = db::DbGate::open((home / "data" / "quillo.duckdb").string());
        ASSERT_TRUE(gate) << gate.error().to_string();
        auto w = gate->writer->lock();
        ASSERT_TRUE(quillo_core::database_migrations::run_migrations(*w));
        ASSERT_TRUE(w->exec("INSERT INTO images (id, lr_id, catalog) VALUES (1, 'P', 'Birds'), (2, 'Q', 'Birds'), "
                            "(3, 'M', 'Mammals')"));
    }
    quillo_test::Program p(home.path(), "run");
    ASSERT_TRUE(p.up) << quillo_test::slurp(p.proc.err);
    const auto port = static_cast<std::uint16_t>(quillo_test::test_port());
    quillo_test::Client client = p.client();

    // Without the installation's token the plug-in is refused like any client.
    {
        Fake stranger(port, "", "Birds", 1);
        stranger.start();
        ASSERT_TRUE(Fake::wait_for([&] { return stranger.refusals().size() >= 2; }, std::chrono::seconds(20)));
        stranger.stop();
        EXPECT_EQ(stranger.heartbeats(), 0u);
        EXPECT_EQ(stranger.polls(), 0u);
        for (long s : stranger.refusals()) EXPECT_EQ(s, 401);
    }

    Fake plugin(port, p.auth, "Birds", 5);
    plugin.answer_photo("Q", Fake::Answer::none);
    plugin.start();
    auto queue = [&](const json& action) {
        auto r = client.request("POST", "/pending-action", {p.auth, "Content-Type: application/json"}, action.dump());
        EXPECT_EQ(r.status, 200) << r.body;
        EXPECT_EQ(r.body, R"({"ok":true})");
    };
    queue({{"type", "write_keywords"}, {"lr_id", "P"}, {"keywords", {"Aves", "Brace {x}"}}});
    ASSERT_TRUE(plugin.wait_until([](const auto& got) { return count_for(got, "P") >= 1; }));
    auto got = plugin.received();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], json({{"ack_id", 1}, {"keywords", {"Aves", "Brace {x}"}}, {"lr_id", "P"}, {"type", "write_keywords"}}));
    // On the wire the keyword's braces are escapes; the object's own are not.
    ASSERT_FALSE(plugin.wire().empty());
    EXPECT_EQ(plugin.wire()[0],
              R"({"actions":[{"ack_id":1,"keywords":["Aves","Brace \u007bx\u007d"],"lr_id":"P","type":"write_keywords"}]})");

    // Left unconfirmed, a write comes back with a new id each time, five
    // times in all, and then waits in the backlog of its photo's catalog.
    queue({{"type", "write_keywords"}, {"lr_id", "Q"}, {"keywords", {"Aves"}}});
    ASSERT_TRUE(plugin.wait_until([](const auto& got) { return count_for(got, "Q") >= 5; }));
    json pending;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < end) {
        auto r = client.get("/pending-keywords", {p.auth});
        ASSERT_EQ(r.status, 200);
        pending = json::parse(r.body);
        if (pending["totalOps"] == 1) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(pending["totalOps"], 1) << pending.dump();
    ASSERT_EQ(pending["catalogs"].size(), 1u) << pending.dump();
    // The program's own lines on keywords and catalogs, should the name differ.
    auto keyword_lines = [&] {
        std::string out, line;
        for (std::istringstream in(quillo_test::slurp(p.proc.err)); std::getline(in, line);)
            if (line.find("keyword") != std::string::npos || line.find("atalog") != std::string::npos) out += line + "\n";
        return out;
    };
    EXPECT_EQ(pending["catalogs"][0]["name"], "Birds") << pending.dump() << "\n" << keyword_lines();
    EXPECT_EQ(pending["catalogs"][0]["photos"], 1);
    got = plugin.received();
    EXPECT_EQ(count_for(got, "Q"), 5u);
    std::set<std::uint64_t> ids;
    for (const auto& a : got)
        if (a["lr_id"] == "Q") ids.insert(a["ack_id"].get<std::uint64_t>());
    EXPECT_EQ(ids.size(), 5u) << "a new id for each delivery";
    EXPECT_TRUE(plugin.refusals().empty());
    plugin.stop();
    ASSERT_EQ(p.stop(), 0);

    // The confirmed write, and only it, is in the change journal.
    auto gate = db::DbGate::open((home / "data" / "quillo.duckdb").string());
    ASSERT_TRUE(gate) << gate.error().to_string();
    auto w = gate->writer->lock();
    auto rows = w->query("SELECT lr_id, payload FROM changes WHERE kind = 'metadata_written' ORDER BY seq");
    ASSERT_TRUE(rows);
    auto all = rows->rows();
    ASSERT_TRUE(all);
    std::vector<std::pair<std::string, json>> journal;
    for (const auto& r : *all) journal.emplace_back(r.str(0), json::parse(r.str(1)));
    ASSERT_EQ(journal.size(), 1u);
    EXPECT_EQ(journal[0].first, "P");
    EXPECT_EQ(journal[0].second["lightroom"]["idGlobal"], "P");
    EXPECT_EQ(journal[0].second["lightroom"]["via"], "plugin");
    // The parked write is stored under its photo's own catalog, as the
    // backlog route named it.
    auto parked = w->query("SELECT lr_id, catalog FROM pending_keywords ORDER BY id");
    ASSERT_TRUE(parked);
    auto parked_rows = parked->rows();
    ASSERT_TRUE(parked_rows);
    std::vector<std::pair<std::string, std::string>> stored;
    for (const auto& r : *parked_rows) stored.emplace_back(r.str(0), r.str(1));
    EXPECT_EQ(stored, (std::vector<std::pair<std::string, std::string>>{{"Q", "Birds"}}));
}

// Many plug-in windows long-polling at once: one queued action goes to
// exactly one of them, keyword braces escaped on the wire and read back
// whole, and once confirmed it is handed to nobody again.
TEST(PluginProcess, OneQueuedActionReachesExactlyOneOfSixtyFourLongPolls) {
    quillo_test::IsolatedHome isolated;
    quillo_test::TempDir home;
    fs::create_directories(home / "data");
    {
        auto gate = db::DbGate::open((home / "data" / "quillo.duckdb").string());
        ASSERT_TRUE(gate) << gate.error().to_string();
        auto w = gate->writer->lock();
        ASSERT_TRUE(quillo_core::database_migrations::run_migrations(*w));
        ASSERT_TRUE(w->exec("INSERT INTO images (id, lr_id, catalog) VALUES (1, 'P', 'Birds')"));
    }
    quillo_test::Program p(home.path(), "run");
    ASSERT_TRUE(p.up) << quillo_test::slurp(p.proc.err);
    const auto port = static_cast<std::uint16_t>(quillo_test::test_port());
    quillo_test::Client client = p.client();
    {
        quillo_test::PluginPoller beat{client, p.auth};
        ASSERT_EQ(beat.heartbeat("Birds").status, 200);
    }

    constexpr int kPollers = 64;
    struct Got {
        long status = 0;
        std::string body;
    };
    std::vector<Got> got(kPollers);
    std::atomic<int> sent{0};
    std::vector<std::thread> pollers;
    for (int i = 0; i < kPollers; ++i)
        pollers.emplace_back([&, i] {
            quillo_test::Client c(port);
            ++sent;
            auto r = c.request("GET", "/pending-actions?ack=true&wait=30", {p.auth}, {}, 90000);
            got[i] = {r.status, r.body};
        });
    ASSERT_TRUE(Fake::wait_for([&] { return sent.load() == kPollers; }, std::chrono::seconds(20)));
    // Every poll has reached the server and is waiting before the push.
    std::this_thread::sleep_for(std::chrono::seconds(2));

    const std::vector<std::string> keywords{"Nest {a}", "}{", "Aves"};
    auto r = client.request("POST", "/pending-action", {p.auth, "Content-Type: application/json"},
                            json({{"type", "write_keywords"}, {"lr_id", "P"}, {"keywords", keywords}}).dump());
    ASSERT_EQ(r.status, 200) << r.body;
    for (auto& t : pollers) t.join();

    int holders = 0;
    std::string wire;
    for (const auto& g : got) {
        ASSERT_EQ(g.status, 200) << g.body;
        const auto actions = json::parse(g.body)["actions"];
        if (actions.empty()) continue;
        ++holders;
        wire = g.body;
        ASSERT_EQ(actions.size(), 1u) << g.body;
        EXPECT_EQ(actions[0]["keywords"], json(keywords));
        EXPECT_EQ(actions[0]["lr_id"], "P");
    }
    EXPECT_EQ(holders, 1);
    ASSERT_FALSE(wire.empty());
    EXPECT_NE(wire.find(R"("Nest \u007ba\u007d")"), std::string::npos) << wire;
    EXPECT_NE(wire.find(R"("\u007d\u007b")"), std::string::npos) << wire;
    // No raw brace is left inside the keyword list itself.
    const auto from = wire.find(R"("keywords":[)");
    ASSERT_NE(from, std::string::npos) << wire;
    const auto list = wire.substr(from, wire.find(']', from) - from);
    EXPECT_EQ(list.find_first_of("{}"), std::string::npos) << list;

    // Confirmed, it is gone for every later poll.
    quillo_test::PluginPoller plugin{client, p.auth};
    const auto id = json::parse(wire)["actions"][0]["ack_id"].get<std::uint64_t>();
    auto acked = plugin.ack({id}, {}, "Birds");
    EXPECT_FALSE(acked.contains("status")) << acked.dump();
    EXPECT_EQ(plugin.poll(true, 0), json::array());
    ASSERT_EQ(p.stop(), 0);
}

}  // namespace
