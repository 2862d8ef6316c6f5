// A server for the keyword rewrite tests: a migrated database where a test
// files photos under sources and gives them decided boxes in a line each,
// the forms taxonomy installed, hierarchical keywords on, every route served
// and the simulated plug-in ready to heartbeat, poll and acknowledge.
#pragma once

#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/runtime/plugin_state.h"
#include "app/keywords/keyword_rewrite.h"
#include "app/runtime/settings_mirrors.h"
#include "app/taxonomy/taxonomy_slot.h"
#include "app/wiring/state.h"
#include "core/keywords/forms_fixture.h"
#include "core/migrations/migrations.h"
#include "core/store/pending_keywords.h"
#include "tests/app/analysis/plugin_client.h"
#include "tests/app/http/test_client.h"
#include "tests/app/http/test_server.h"
#include "tests/support/eventually.h"
#include "tests/support/test_support.h"

namespace quillo_test {

// The constructor builds the state over a fresh database, then serves it and connects a client,
// and the helpers reach that one state in two ways: rows and queues directly under their locks,
// the job through HTTP. Members are destroyed in reverse order, so the client and the server go
// before the state whose routes they use, and the temporary folder with the database goes after
// it.
struct RewriteFixture {
    IsolatedHome home;
    TempDir tmp;
    std::optional<quillo_tauri::server::ServerState> state;
    TestServer server;
    std::optional<Client> client;

    RewriteFixture() {
        auto gate = quillo_core::db::DbGate::open((tmp / "q.duckdb").string());
        EXPECT_TRUE(gate);
        {
            // The inner scope gives the writer lock back before the gate is handed on to the
            // state.
            auto w = gate->writer->lock();
            EXPECT_TRUE(quillo_core::database_migrations::run_migrations(*w));
        }
        std::filesystem::create_directories(tmp / "thumbnails");
        auto s = quillo_tauri::server::ServerState::build({*gate, tmp.path(), tmp / "thumbnails", nullptr, nullptr});
        EXPECT_TRUE(s) << s.error().to_string();
        // After a failed build the server is never started and the client stays empty, so a test
        // has to check `state` before it calls a helper.
        if (!s) return;
        state.emplace(std::move(*s));
        std::filesystem::create_directories(tmp / "tax");
        auto tax = open_forms_taxonomy(tmp / "tax");
        if (tax) {
            std::lock_guard lock(state->taxonomy->mu);
            state->taxonomy->db.emplace(std::move(*tax));
        }
        // Set before the routes are served, so that the first request already finds it on.
        state->mirrors->auto_write_hierarchical.set(true);
        server = serve_routes(*state);
        // The port is read from the running server, so this has to follow `serve_routes`.
        client.emplace(server.port);
    }

    quillo_tauri::server::KeywordsContext ctx() const { return *state; }
    PluginPoller plugin() { return PluginPoller{*client}; }
    quillo_tauri::server::keyword_rewrite::RewriteStatus status() const { return state->keyword_rewrite->status(); }

    // A photo filed under `catalog` (of `kind`, registered when not
    // Lightroom Classic), at `path`.
    std::int64_t photo(const std::string& lr_id, const std::string& catalog, const std::string& kind = "lightroom",
                       const std::string& path = "") {
        auto w = state->writer->lock();
        if (!catalog.empty()) {
            EXPECT_TRUE(w->execute("INSERT INTO catalogs (name, path, kind) VALUES (?, '', ?) ON CONFLICT DO NOTHING",
                                   quillo_core::db::params(catalog, kind)));
        }
        // An empty catalog or path is stored as NULL: `photo("a", "")` gives a row with neither.
        auto id = w->query_i64(
            "INSERT INTO images (lr_id, catalog, lr_path) VALUES (?, NULLIF(?, ''), NULLIF(?, '')) RETURNING id",
            quillo_core::db::params(lr_id, catalog, path));
        EXPECT_TRUE(id && *id);
        // The outer check is for a failed query, the inner one for a missing value; either gives 0
        // beside the recorded failure.
        return id && *id ? **id : 0;
    }
    // A box of photo `image` decided as `species` (none when empty).
    std::int64_t box(std::int64_t image, const std::string& species, bool written,
                     const std::string& state_text = "validated") {
        auto w = state->writer->lock();
        // For "Parus major" this gives `[{"label": "Parus major", "score": 0.9}]`. The name is
        // pasted in as it stands, so it must need no JSON escaping.
        const std::string candidates =
            species.empty() ? "[]" : fmt::format(R"([{{"label": "{}", "score": 0.9}}])", species);
        // An empty species leaves `validated_species` NULL, but the state is still the one passed
        // in, "validated" by default.
        auto id = w->query_i64(
            "INSERT INTO detections (image_id, state, candidates, validated_species, keywords_written) "
            "VALUES (?, ?, ?, NULLIF(?, ''), ?) RETURNING id",
            quillo_core::db::params(image, state_text, candidates, species, written));
        EXPECT_TRUE(id && *id);
        return id && *id ? **id : 0;
    }
    bool written(std::int64_t box_id) {
        auto w = state->writer->lock();
        // NULL reads as not written, and so does an unknown id or a failed query: a false answer
        // does not prove that the box exists.
        auto r = w->query_row("SELECT COALESCE(keywords_written, FALSE) FROM detections WHERE id = ?",
                              quillo_core::db::params(box_id));
        return r && *r && (*r)->boolean(0);
    }
    std::vector<quillo_core::store::PendingRow> parked(const std::string& catalog) {
        auto w = state->writer->lock();
        auto r = quillo_core::store::pending_rows_of(*w, catalog);
        EXPECT_TRUE(r);
        return r ? *r : std::vector<quillo_core::store::PendingRow>{};
    }
    std::size_t queued() {
        std::lock_guard lock(state->plugin->queue_mu);
        return state->plugin->pending_actions.size();
    }
    // Counted under another mutex than `queued`, so the two numbers are not one snapshot.
    std::size_t in_flight() {
        std::lock_guard lock(state->plugin->deliveries_mu);
        return state->plugin->deliveries.in_flight.size();
    }
    // Makes the plug-in's last heartbeat `age` seconds old.
    void heard_ago(std::uint64_t age, const std::string& catalog) {
        std::lock_guard lock(state->plugin->heartbeat_mu);
        // With the clock at 1000 and an age of 30, the heartbeat is stored as 970.
        state->plugin->lr_heartbeat_at = quillo_tauri::server::bridge::unix_now() - age;
        state->plugin->lr_catalog = catalog;
    }

    nlohmann::json start(const nlohmann::json& body, unsigned expect = 200) {
        auto r = client->request("POST", "/keywords/rewrite/start", {"Content-Type: application/json"}, body.dump());
        EXPECT_EQ(r.status, expect) << r.body;
        // A body that is not JSON gives a discarded value instead of an exception, so a refused
        // start can be tested through `expect` too.
        return nlohmann::json::parse(r.body, nullptr, false);
    }
    quillo_tauri::server::keyword_rewrite::RewriteStatus finished() {
        EXPECT_TRUE(eventually([&] { return status().finished; })) << status().to_json().dump();
        // Read afresh after the wait, and returned even when the wait ran out, with the failure
        // already recorded.
        return status();
    }
};

}  // namespace quillo_test
