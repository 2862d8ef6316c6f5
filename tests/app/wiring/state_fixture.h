// A server state over a freshly migrated database in a temporary folder,
// for the ingest tests.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "core/db/gate.h"
#include "app/wiring/state.h"
#include "core/migrations/migrations.h"
#include "tests/support/test_support.h"

namespace ingest_test {

// The server state over the database in `dir` (q.duckdb, migrated if new):
// what a restarted process, or a crash test's child, opens again.
inline std::optional<quillo_tauri::server::ServerState> open_state_in(const std::filesystem::path& dir) {
    // Failures come back as nullopt, not as test assertions, so a process that runs no test body
    // can call this too.
    auto gate = quillo_core::db::DbGate::open((dir / "q.duckdb").string());
    if (!gate) return std::nullopt;
    {
        // The inner block gives the writer back before the state is built over the same gate.
        auto w = gate->writer->lock();
        if (!quillo_core::database_migrations::run_migrations(*w)) return std::nullopt;
    }
    std::filesystem::create_directories(dir / "thumbnails");
    auto s = quillo_tauri::server::ServerState::build({*gate, dir, dir / "thumbnails", nullptr, nullptr});
    if (!s) return std::nullopt;
    return std::move(*s);
}

struct StateFixture : ::testing::Test {
    // Members are destroyed in reverse order: the state goes first, while the home and the folder
    // holding its database are still there.
    quillo_test::IsolatedHome home;
    quillo_test::TempDir tmp;
    quillo_tauri::server::ServerState state;

    void SetUp() override {
        auto gate = quillo_core::db::DbGate::open((tmp / "q.duckdb").string());
        ASSERT_TRUE(gate);
        {
            auto w = gate->writer->lock();
            ASSERT_TRUE(quillo_core::database_migrations::run_migrations(*w));
        }
        std::filesystem::create_directories(tmp / "thumbnails");
        auto s = quillo_tauri::server::ServerState::build({*gate, tmp.path(), tmp / "thumbnails", nullptr, nullptr});
        ASSERT_TRUE(s) << s.error().to_string();
        state = std::move(*s);
    }

    // The assertion leaves only this helper: the test is marked failed, but its body carries on
    // after the call.
    void exec(const std::string& sql) {
        auto w = state.writer->lock();
        auto r = w->exec(sql);
        ASSERT_TRUE(r) << sql << ": " << r.error().to_string();
    }
    std::optional<std::int64_t> i64(const std::string& sql, const quillo_core::db::Params& p = {}) {
        // Reads go through the read pool, while exec writes through the writer, so a value seen
        // here has passed from one connection to another.
        auto r = state.read_pool->lock();
        auto v = r->query_i64(sql, p);
        EXPECT_TRUE(v) << sql;
        // There are two layers: the outer says whether the query ran, the inner whether it gave a
        // value. Both end as nullopt, but only a failed query also fails the test.
        return v ? *v : std::nullopt;
    }
    std::optional<std::string> str(const std::string& sql, const quillo_core::db::Params& p = {}) {
        auto r = state.read_pool->lock();
        auto v = r->query_str(sql, p);
        EXPECT_TRUE(v) << sql;
        return v ? *v : std::nullopt;
    }
};

}  // namespace ingest_test
