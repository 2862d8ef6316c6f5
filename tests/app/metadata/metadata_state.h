// A server state over a migrated database in a temporary folder, with
// helpers that file photos under sources, for the write-back tests.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "app/wiring/state.h"
#include "core/migrations/migrations.h"
#include "core/migrations/settings.h"
#include "core/migrations/settings_registry.h"
#include "tests/support/test_support.h"

namespace quillo_test {

struct MetadataState {
    IsolatedHome home;
    TempDir tmp;
    std::optional<quillo_tauri::server::ServerState> state;

    MetadataState() {
        auto gate = quillo_core::db::DbGate::open((tmp / "q.duckdb").string());
        EXPECT_TRUE(gate);
        {
            auto w = gate->writer->lock();
            EXPECT_TRUE(quillo_core::database_migrations::run_migrations(*w));
        }
        std::filesystem::create_directories(tmp / "thumbnails");
        auto s = quillo_tauri::server::ServerState::build({*gate, tmp.path(), tmp / "thumbnails", nullptr, nullptr});
        EXPECT_TRUE(s) << s.error().to_string();
        if (s) state.emplace(std::move(*s));
    }

    void exec(const std::string& sql, const quillo_core::db::Params& p = {}) {
        auto w = state->writer->lock();
        auto r = w->execute(sql, p);
        ASSERT_TRUE(r) << sql << ": " << r.error().to_string();
    }
    // A source row (kind NULL when `kind` is empty).
    void add_catalog(const std::string& name, const std::string& kind) {
        exec("INSERT INTO catalogs (name, kind) VALUES (?, ?)",
             quillo_core::db::params(name, kind.empty() ? std::optional<std::string>() : kind));
    }
    // A photo row; its id.
    std::int64_t add_photo(const std::string& lr_id, const std::string& catalog, const std::string& path) {
        exec("INSERT INTO images (lr_id, catalog, lr_path) VALUES (?, ?, ?)",
             quillo_core::db::params(lr_id, catalog.empty() ? std::optional<std::string>() : catalog,
                                     path.empty() ? std::optional<std::string>() : path));
        auto w = state->writer->lock();
        return w->query_i64("SELECT id FROM images WHERE lr_id = ?", quillo_core::db::params(lr_id))->value_or(0);
    }
    // An empty file at `name` in the temporary folder; its path.
    std::string touch(const std::string& name) {
        auto p = tmp / name;
        std::ofstream(p).put('x');
        return p.string();
    }
    // POST /settings as the route applies it.
    void post_settings(const nlohmann::json& body) {
        auto w = state->writer->lock();
        auto out = state->settings->apply_post(*w, body);
        ASSERT_TRUE(out);
        ASSERT_TRUE(out->failed.empty());
        ASSERT_TRUE(out->ignored.empty());
        ASSERT_TRUE(out->unknown.empty()) << out->unknown.front();
    }
    std::string stored(const std::string& key) {
        auto w = state->writer->lock();
        return quillo_core::database_migrations::get_setting(*w, key, "<absent>");
    }
};

}  // namespace quillo_test
