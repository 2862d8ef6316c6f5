// Keyword delivery against the simulated plug-in over HTTP: heartbeat,
// acknowledged polls, parking after five unconfirmed hand-outs, and the
// banner flush replaying the backlog until the plug-in confirms it.
#include <gtest/gtest.h>

#include "app/keywords/delivery.h"
#include "app/keywords/delivery_state.h"
#include "app/keywords/pending_flush.h"
#include "app/runtime/settings_mirrors.h"
#include "core/keywords/parked_fate.h"
#include "tests/app/analysis/plugin_client.h"
#include "tests/app/bridge/plugin_fixture.h"
#include "tests/app/http/test_server.h"

namespace {

namespace kw = quillo_tauri::server::keywords;
using nlohmann::json;
using Names = std::vector<std::string>;

const std::string kRoot = "Quillo Tree Of Life";

struct PluginScenario : quillo_test::PluginFixture {
    quillo_test::TestServer server = quillo_test::serve_routes(*state);
    quillo_test::Client client{server.port};
    quillo_test::PluginPoller plugin{client};
    std::uint64_t heard_at = 0;

    PluginScenario() { state->mirrors->auto_write_hierarchical.set(true); }

    // The plug-in reports `catalog` open; delivery's clock then reads
    // `silence` seconds after that heartbeat.
    void heartbeat(const std::string& catalog, std::uint64_t silence) {
        ASSERT_EQ(plugin.heartbeat(catalog).status, 200);
        {
            std::lock_guard lock(state->plugin->heartbeat_mu);
            heard_at = *state->plugin->lr_heartbeat_at;
        }
        state->keyword_delivery->clock = [t = heard_at + silence] { return t; };
    }
    quillo_tauri::server::KeywordsContext ctx() { return *state; }
    json flush(const std::string& catalog) {
        auto r = client.request("POST", "/pending-keywords/flush", {"Content-Type: application/json"},
                                json{{"catalog", catalog}}.dump());
        return r.status == 200 ? json::parse(r.body) : json{{"status", r.status}};
    }
    std::vector<std::uint64_t> ack_ids(const json& actions) {
        std::vector<std::uint64_t> ids;
        for (const auto& a : actions) ids.push_back(a["ack_id"].get<std::uint64_t>());
        return ids;
    }
};

TEST(DeliveryScenarios, LiveOrParkedBySilenceAndTheBatchsAsOfTime) {
    struct Case {
        const char* name;
        std::uint64_t silence;
        std::optional<std::uint64_t> as_of_after_heartbeat;
        bool live;
    };
    const Case cases[] = {
        {"29 s of silence", 29, std::nullopt, true},
        {"30 s of silence", 30, std::nullopt, false},
        {"45 s now, 20 s as of the batch", 45, 20, true},
        {"45 s now, 30 s as of the batch", 45, 30, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PluginScenario f;
        f.heartbeat("Birds", c.silence);
        std::optional<std::uint64_t> as_of;
        if (c.as_of_after_heartbeat) as_of = f.heard_at + *c.as_of_after_heartbeat;
        kw::route_keywords_impl(f.ctx(), "P", false, {"Aves", "Mallard"}, false, as_of, std::nullopt);
        const auto got = f.plugin.poll(true);
        EXPECT_EQ(got.size(), c.live ? 1u : 0u) << got.dump();
        EXPECT_EQ(f.rows("Birds").size(), c.live ? 0u : 1u);
    }
}

TEST(DeliveryScenarios, FiveUnconfirmedHandOutsParkThenTheFlushReplaysUntilConfirmed) {
    PluginScenario f;
    f.heartbeat("Birds", 0);
    // A removal under a thesaurus root and a write, both live.
    kw::route_keywords_impl(f.ctx(), "P", true, {"Teal"}, false, std::nullopt, "My Birds");
    kw::route_keywords_impl(f.ctx(), "P", false, {"Aves", "Mallard"}, false, std::nullopt, std::nullopt);
    // The plug-in takes them five times and never confirms.
    for (int i = 0; i < 5; ++i) {
        auto got = f.plugin.poll(true);
        ASSERT_EQ(got.size(), 2u) << i << got.dump() << f.rows("Birds").size();
    }
    EXPECT_EQ(f.plugin.poll(true).size(), 0u);  // the sixth poll parks them
    const auto rows = f.rows("Birds");
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(json::parse(rows[0].keywords),
              json(Names{std::string(quillo_core::keywords::kRootMarker) + "My Birds", "Teal"}));
    EXPECT_EQ(rows[1].keywords, R"(["Quillo Tree Of Life","Aves","Mallard"])");

    // A later live removal of the written leaf supersedes the parked write.
    kw::route_keywords_impl(f.ctx(), "P", true, {"Aves", "Mallard"}, false, std::nullopt, std::nullopt);
    ASSERT_EQ(f.plugin.poll(true).size(), 1u);
    ASSERT_EQ(f.marks("Birds").at("P").size(), 1u);

    auto reply = f.flush("Birds");
    EXPECT_EQ(reply, (json{{"ok", true}, {"ops", 1}, {"photos", 1}, {"superseded", 1}}));
    auto replayed = f.plugin.poll(true);
    // The in-flight removal is handed out again beside the replay.
    json replay;
    for (const auto& a : replayed)
        if (a.value("root", "") == "My Birds") replay = a;
    ASSERT_FALSE(replay.is_null()) << replayed.dump();
    EXPECT_EQ(replay["keywords"], json(Names{"Teal"}));
    EXPECT_EQ(f.rows("Birds").size(), 1u);  // the replayed row waits for the answer

    EXPECT_EQ(f.plugin.ack(f.ack_ids(replayed))["confirmed"], replayed.size());
    EXPECT_TRUE(f.rows("Birds").empty());
    EXPECT_TRUE(f.marks("Birds").empty());
}

}  // namespace
