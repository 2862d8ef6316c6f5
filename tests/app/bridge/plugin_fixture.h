// A server state over a migrated database with a few photos filed under
// catalogs, for the plug-in queue and parking tests.
#pragma once

#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/runtime/plugin_state.h"
#include "app/wiring/state.h"
#include "core/migrations/migrations.h"
#include "core/store/pending_keywords.h"
#include "tests/support/test_support.h"

namespace quillo_test {

// Opens a new database in a temporary directory, migrates it, files three photos and builds the
// server state on top. The members are destroyed in reverse order, so the state goes before the
// directory that holds its files. The helpers take the writer or queue_mu themselves, so call them
// with neither held.
struct PluginFixture {
    IsolatedHome home;
    TempDir tmp;
    std::optional<quillo_tauri::server::ServerState> state;

    PluginFixture() {
        auto gate = quillo_core::db::DbGate::open((tmp / "q.duckdb").string());
        EXPECT_TRUE(gate);
        {
            auto w = gate->writer->lock();
            // The migrations create the images table, so they run before the insert.
            EXPECT_TRUE(quillo_core::database_migrations::run_migrations(*w));
            EXPECT_TRUE(w->exec("INSERT INTO images (lr_id, catalog) VALUES ('P', 'Birds'), ('Q', 'Birds'), "
                                "('M', 'Mammals')"));
        }
        std::filesystem::create_directories(tmp / "thumbnails");
        auto s = quillo_tauri::server::ServerState::build({*gate, tmp.path(), tmp / "thumbnails", nullptr, nullptr});
        EXPECT_TRUE(s) << s.error().to_string();
        // After a failed build the optional stays empty, while every helper below needs it filled.
        if (s) state.emplace(std::move(*s));
    }

    // Every parked row, in id order, as "id lr_id catalog op keywords".
    std::vector<quillo_core::store::PendingRow> rows(const std::string& catalog) {
        auto w = state->writer->lock();
        auto r = quillo_core::store::pending_rows_of(*w, catalog);
        EXPECT_TRUE(r);
        // A failed query marks the test as failed and yields an empty list, so the caller can go
        // on.
        return r ? *r : std::vector<quillo_core::store::PendingRow>{};
    }
    quillo_core::store::LiveMarks marks(const std::string& catalog) {
        auto w = state->writer->lock();
        auto r = quillo_core::store::load_live_marks(*w, catalog);
        EXPECT_TRUE(r);
        return r ? *r : quillo_core::store::LiveMarks{};
    }
    std::size_t queued() {
        std::lock_guard lock(state->plugin->queue_mu);
        return state->plugin->pending_actions.size();
    }
};

inline nlohmann::json write_kw(const std::string& lr_id, std::vector<std::string> names) {
    // A braced list of pairs that each start with a string becomes a JSON object, not an array.
    return {{"keywords", std::move(names)}, {"lr_id", lr_id}, {"type", "write_keywords"}};
}
inline nlohmann::json remove_kw(const std::string& lr_id, std::vector<std::string> names, const std::string& root) {
    nlohmann::json a = {{"keywords", std::move(names)}, {"lr_id", lr_id}, {"type", "remove_keywords"}};
    // Without a root the key is left out altogether, not sent as an empty string.
    if (!root.empty()) a["root"] = root;
    return a;
}

}  // namespace quillo_test
