// Our server as the HTTP benchmarks drive it: GET /heartbeat over a fresh
// database in a temporary folder, behind the full middleware chain with the
// given token. Exits on failure: a benchmark without its server measures
// nothing.
#pragma once

#include <stdlib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "app/heartbeat/routes.h"
#include "app/http/middleware.h"
#include "app/http/server.h"
#include "app/wiring/state.h"
#include "core/migrations/migrations.h"

namespace quillo_bench {

// Owns the folder, database gate, state and running server together. Copying is disabled because
// the routes are registered against this object's own state.
class HeartbeatServer {
public:
    explicit HeartbeatServer(const std::string& token) {
        using namespace quillo_tauri::server;
        // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
        // pointer to a literal.
        char dir_template[] = "/tmp/quillo-bench-XXXXXX";
        const char* dir = mkdtemp(dir_template);
        if (!dir) std::exit(1);
        data_ = dir;
        auto gate = quillo_core::db::DbGate::open((data_ / "quillo.duckdb").string());
        if (!gate) {
            std::fprintf(stderr, "database: %s\n", gate.error().to_string().c_str());
            std::exit(1);
        }
        {
            // The block ends the writer's lock before the state is built over the same gate.
            auto w = gate->writer->lock();
            if (!quillo_core::database_migrations::run_migrations(*w)) std::exit(1);
        }
        // Uses *gate while it is still intact; it is moved into its member only afterwards.
        auto state = ServerState::build({*gate, data_, data_ / "thumbnails", nullptr, nullptr});
        if (!state) std::exit(1);
        gate_.emplace(std::move(*gate));
        state_.emplace(std::move(*state));
        Router router;
        // Registers against the member and not the local `state`, which has been moved from and
        // ends with the constructor.
        heartbeat::register_routes(router, *state_);
        MiddlewareConfig mc;
        mc.token = token;
        // An empty callback, so the figures include no work on request records.
        mc.on_request = [](const RequestRecord&) {};
        ServerOptions opt;
        // Port 0 lets the system pick a free port; start() returns the real one.
        opt.port = 0;
        server_ = std::make_unique<HttpServer>(std::move(router), standard_middleware(std::move(mc)), opt);
        auto port = server_->start();
        if (!port) {
            std::fprintf(stderr, "start: %s\n", port.error().message.c_str());
            std::exit(1);
        }
        port_ = *port;
    }
    // Takes things down in reverse order of use: the server before the state its routes were
    // given, then the gate, and the folder last, once the members using its database are gone. The
    // error_code overload keeps a failed removal from throwing out of the destructor.
    ~HeartbeatServer() {
        server_->stop();
        server_.reset();
        state_.reset();
        gate_.reset();
        std::error_code ec;
        std::filesystem::remove_all(data_, ec);
    }
    HeartbeatServer(const HeartbeatServer&) = delete;
    HeartbeatServer& operator=(const HeartbeatServer&) = delete;

    std::uint16_t port() const { return port_; }
    // Lets a benchmark end serving before it works out its figures; the destructor calls stop()
    // again later.
    void stop() { server_->stop(); }

private:
    std::filesystem::path data_;
    std::optional<quillo_core::db::DbGate> gate_;
    std::optional<quillo_tauri::server::ServerState> state_;
    std::unique_ptr<quillo_tauri::server::HttpServer> server_;
    std::uint16_t port_ = 0;
};

}  // namespace quillo_bench
