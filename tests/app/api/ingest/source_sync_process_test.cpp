// A source sync asked of the running program: the Lightroom Classic catalog
// the plug-in reported open syncs through the plug-in while that heartbeat
// is fresh (ten seconds old), and asking again while that batch runs queues
// nothing new; once the heartbeat is 31 seconds old and direct analysis is
// off, the program cannot sync it by itself.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/db/gate.h"
#include "core/migrations/migrations.h"
#include "tests/app/analysis/plugin_client.h"
#include "tests/app/http/test_client.h"
#include "tests/app/quillo_process.h"
#include "tests/support/test_support.h"

namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

// Lets the wall clock pass `age` since `from`: the rule under test is the
// heartbeat's age, nothing the program signals.
void until(Clock::time_point from, std::chrono::seconds age) {
    while (Clock::now() < from + age) std::this_thread::sleep_for(std::chrono::milliseconds(100));
}

}  // namespace

TEST(SourceSyncProcess, APluginHeartbeatTenSecondsOldSyncsAndOneThirtyOneSecondsOldDoesNot) {
    quillo_test::TempDir home;
    std::filesystem::create_directories(home / "data");
    {
        auto gate = quillo_core::db::DbGate::open((home / "data" / "quillo.duckdb").string());
        ASSERT_TRUE(gate) << gate.error().to_string();
        auto w = gate->writer->lock();
        ASSERT_TRUE(quillo_core::database_migrations::run_migrations(*w));
        ASSERT_TRUE(w->exec("INSERT INTO settings (key, value) VALUES ('lr_direct_analysis', '0')"));
    }
    quillo_test::Program p(home.path(), "sync");
    ASSERT_TRUE(p.up) << quillo_test::slurp(p.proc.err);
    auto c = p.client();
    quillo_test::PluginPoller plugin{c, p.auth};
    auto sync = [&] { return c.request("POST", "/v1/sources/Wildlife/sync", {p.auth}, ""); };

    // The catalog is known only from the plug-in's reports: the one it
    // works in, named with a request of its own, and its heartbeat.
    auto opened = c.request("POST", "/open-in-quillo", {p.auth, "Content-Type: application/json"},
                            R"({"lr_ids": ["4711"], "catalog": "Wildlife"})");
    ASSERT_EQ(opened.status, 200) << opened.body;
    const auto beat = Clock::now();
    auto hb = plugin.heartbeat("Wildlife");
    ASSERT_EQ(hb.status, 200) << hb.body;
    until(beat, std::chrono::seconds(10));
    auto first = sync();
    ASSERT_EQ(first.status, 202) << first.body;
    const json j = json::parse(first.body);
    EXPECT_EQ(j["id"], "Wildlife");
    EXPECT_EQ(j["via"], "lightroom_plugin");
    EXPECT_EQ(j["scope"], "new");
    EXPECT_GT(j["queueId"].get<std::int64_t>(), 0) << first.body;
    // Nothing else was running, so the sync is the running batch at once,
    // and asking again names no new batch.
    const json running = json::parse(c.get("/batch", {p.auth}).body, nullptr, false);
    EXPECT_EQ(running.value("active", false), true) << running.dump();
    EXPECT_EQ(running.value("kind", ""), "lr") << running.dump();
    auto second = sync();
    ASSERT_EQ(second.status, 202) << second.body;
    EXPECT_EQ(json::parse(second.body)["queueId"], 0) << first.body << " then " << second.body;
    ASSERT_LT(Clock::now(), beat + std::chrono::seconds(29)) << "the machine stalled: the heartbeat aged out";
    // A quit is held back while a batch runs: the sync's batch is cancelled.
    auto cancelled = c.request("POST", "/batch/control", {p.auth, "Content-Type: application/json"},
                               R"({"action": "cancel"})");
    ASSERT_EQ(cancelled.status, 200) << cancelled.body;
    const auto settle = Clock::now() + std::chrono::seconds(20);
    while (json::parse(c.get("/batch", {p.auth}).body, nullptr, false).value("active", true)) {
        ASSERT_LT(Clock::now(), settle) << c.get("/batch", {p.auth}).body;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }

    until(beat, std::chrono::seconds(31));
    auto late = sync();
    ASSERT_EQ(late.status, 409) << late.body;
    const json l = json::parse(late.body);
    EXPECT_EQ(l["error"]["code"], "cannot_sync") << late.body;
    EXPECT_EQ(l["error"]["details"], (json{{"reason", "lightroom_closed"}})) << late.body;
    EXPECT_EQ(p.stop(), 0) << quillo_test::slurp(p.proc.err);
}
