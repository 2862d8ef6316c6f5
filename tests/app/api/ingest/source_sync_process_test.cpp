// A source sync asked of the running program: the Lightroom Classic catalog
// the plug-in reported open syncs through the plug-in while that heartbeat
// is fresh (ten seconds old): behind another batch it waits under one queue
// id however often it is asked, and asking while it runs queues nothing new;
// once the heartbeat is 31 seconds old and direct analysis is
// off, the program cannot sync it by itself.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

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
    // A whole-catalog batch runs first, so the sync waits behind it.
    const std::vector<std::string> json_body{p.auth, "Content-Type: application/json"};
    auto control = [&](const std::string& body) {
        auto r = c.request("POST", "/batch/control", json_body, body);
        EXPECT_EQ(r.status, 200) << body << ": " << r.body;
        return json::parse(r.body, nullptr, false);
    };
    auto batch = [&] { return json::parse(c.get("/batch", {p.auth}).body, nullptr, false); };
    ASSERT_EQ(control(R"({"action": "start_lr", "catalog": "Wildlife", "scope": "all"})").value("ok", false), true);
    ASSERT_EQ(batch().value("active", false), true) << batch().dump();
    until(beat, std::chrono::seconds(10));
    auto first = sync();
    ASSERT_EQ(first.status, 202) << first.body;
    const json j = json::parse(first.body);
    EXPECT_EQ(j["id"], "Wildlife");
    EXPECT_EQ(j["via"], "lightroom_plugin");
    EXPECT_EQ(j["scope"], "new");
    EXPECT_GT(j["queueId"].get<std::int64_t>(), 0) << first.body;
    // The same waiting work is queued once.
    auto second = sync();
    ASSERT_EQ(second.status, 202) << second.body;
    EXPECT_EQ(json::parse(second.body)["queueId"], j["queueId"]) << first.body << " then " << second.body;
    // Once the batch ahead is cancelled and the plug-in says it has ended,
    // the sync's batch runs, and asking again while it runs names no new
    // batch.
    control(R"({"action": "cancel"})");
    auto ended_ahead = c.request("POST", "/batch/done", {p.auth}, "");
    ASSERT_EQ(ended_ahead.status, 200) << ended_ahead.body;
    const auto settle = Clock::now() + std::chrono::seconds(10);
    auto sync_runs = [&] {
        const json b = batch();
        return b.value("active", false) && b.value("scope", "") == "new";
    };
    while (!sync_runs()) {
        ASSERT_LT(Clock::now(), settle) << batch().dump();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    auto third = sync();
    ASSERT_EQ(third.status, 202) << third.body;
    EXPECT_EQ(json::parse(third.body)["queueId"], 0) << third.body << " with " << batch().dump();
    ASSERT_LT(Clock::now(), beat + std::chrono::seconds(29)) << "the machine stalled: the heartbeat aged out";
    // A quit is held back while a batch runs: the sync's batch is cancelled.
    control(R"({"action": "cancel"})");
    const auto ended = Clock::now() + std::chrono::seconds(20);
    while (batch().value("active", true)) {
        ASSERT_LT(Clock::now(), ended) << batch().dump();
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
