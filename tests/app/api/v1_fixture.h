// The whole program's routes and middleware over a fresh database, served on
// a loopback port, for the external API's tests.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/batch/batch_state.h"
#include "app/http/local_auth.h"
#include "app/http/middleware.h"
#include "app/http/server.h"
#include "app/wiring/routes.h"
#include "app/wiring/state.h"
#include "core/db/gate.h"
#include "core/migrations/migrations.h"
#include "tests/app/http/test_client.h"
#include "tests/support/eventually.h"
#include "tests/support/test_support.h"

namespace quillo_test::v1api {

// The middleware, the header check and auth() all take this one string, so a test request carries
// exactly what the server compares with.
inline const std::string kToken = "feedc0de-0123456789abcdef0123456789abcdef-v1";

// Members are destroyed in reverse order, so the server and the state go before the temporary
// directory that holds the database file. Keep home and tmp declared first.
struct V1Fixture : ::testing::Test {
    IsolatedHome home;
    TempDir tmp;
    quillo_tauri::server::ServerState state;
    std::unique_ptr<quillo_tauri::server::HttpServer> server;
    std::uint16_t port = 0;

    // A fatal failure in here skips the test body, but TearDown() still runs, so close_state() has
    // to cope with a fixture that is only half built.
    void SetUp() override { open_state(); }

    void open_state() {
        auto gate = quillo_core::db::DbGate::open((tmp / "q.duckdb").string());
        ASSERT_TRUE(gate) << gate.error().to_string();
        {
            // The inner block gives the writer lock back before the state is built from the same
            // gate. Migrations come first because the routes read their tables.
            auto w = gate->writer->lock();
            ASSERT_TRUE(quillo_core::database_migrations::run_migrations(*w));
        }
        auto s = quillo_tauri::server::ServerState::build({*gate, tmp.path(), tmp / "thumbnails", nullptr, nullptr});
        ASSERT_TRUE(s) << s.error().to_string();
        state = std::move(*s);
        using namespace quillo_tauri::server;
        MiddlewareConfig mc;
        mc.origins = ShellOrigins(false);
        mc.token = kToken;
        ServerOptions opt;
        // Port 0 lets the system pick a free port, so tests running side by side don't collide.
        // start() returns the port that the clients must use.
        opt.port = 0;
        opt.io_threads = 2;
        opt.stop_grace = std::chrono::milliseconds(500);
        opt.header_check = local_auth::header_check(kToken);
        server = std::make_unique<HttpServer>(build_router(state), standard_middleware(std::move(mc)), opt);
        auto p = server->start();
        ASSERT_TRUE(p);
        port = *p;
    }

    // Stops the server and lets every task holding the state end, so that
    // the database can be opened again.
    void close_state() {
        // The server goes first, so no new request can take a share of the state during the wait
        // below. On an empty pointer this does nothing.
        server.reset();
        // A count of one is the fixture's own share, so anything above it is a task still running.
        // The null check covers a state that was never built.
        ASSERT_TRUE(quillo_test::eventually([&] { return !state.batches || state.batches.use_count() <= 1; }));
        state = {};
    }

    void TearDown() override { close_state(); }

    std::vector<std::string> auth(std::vector<std::string> more = {}) const {
        more.push_back("X-Quillo-Token: " + kToken);
        return more;
    }
    Reply get(const std::string& path, long timeout_ms = 20000) {
        Client c(port);
        return c.request("GET", path, auth(), {}, timeout_ms);
    }
    Reply send_json(const std::string& method, const std::string& path, const std::string& body) {
        Client c(port);
        return c.request(method, path, auth({"Content-Type: application/json"}), body);
    }
    static nlohmann::json body_of(const Reply& r) { return nlohmann::json::parse(r.body); }

    // The assertion returns from this helper only. The calling test carries on, with the failure
    // recorded.
    void exec(const std::string& sql) {
        auto w = state.writer->lock();
        auto r = w->exec(sql);
        ASSERT_TRUE(r) << r.error().to_string();
    }
    // A failed query and a NULL result both come back as nullopt.
    std::optional<std::string> query_str(const std::string& sql, const quillo_core::db::Params& p = {}) {
        auto r = state.read_pool->lock();
        auto v = r->query_str(sql, p);
        return v ? *v : std::nullopt;
    }
    // A failed query or a NULL result gives -1, so use it for values that can't be negative.
    std::int64_t query_i64(const std::string& sql, const quillo_core::db::Params& p = {}) {
        auto r = state.read_pool->lock();
        auto v = r->query_i64(sql, p);
        return v && *v ? **v : -1;
    }
};

// The error reply's three members, all present.
inline void expect_api_error(const Reply& r, long status, const std::string& code, const std::string& message) {
    EXPECT_EQ(r.status, status) << r.body;
    EXPECT_EQ(r.header("content-type"), "application/json");
    // With exceptions off, a body that isn't JSON becomes a discarded value, which the next check
    // reports along with the text.
    const auto j = nlohmann::json::parse(r.body, nullptr, false);
    ASSERT_TRUE(j.is_object() && j.contains("error")) << r.body;
    const auto& e = j["error"];
    EXPECT_EQ(e.size(), 3u) << r.body;
    EXPECT_EQ(e.value("code", ""), code);
    EXPECT_EQ(e.value("message", ""), message);
    EXPECT_TRUE(e.contains("details"));
}

}  // namespace quillo_test::v1api
