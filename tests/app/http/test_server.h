// The application's router served on a free loopback port, for tests that
// speak HTTP to it.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include "app/wiring/routes.h"
#include "app/http/server.h"

namespace quillo_test {

struct TestServer {
    std::unique_ptr<quillo_tauri::server::HttpServer> server;
    std::uint16_t port = 0;
};

// Serves every route of `state` without middleware; `port` stays 0 when
// the server could not start.
inline TestServer serve_routes(const quillo_tauri::server::ServerState& state) {
    quillo_tauri::server::ServerOptions opt;
    opt.port = 0;
    opt.io_threads = 2;
    opt.stop_grace = std::chrono::milliseconds(500);
    TestServer t;
    t.server = std::make_unique<quillo_tauri::server::HttpServer>(quillo_tauri::server::build_router(state),
                                                                  std::vector<quillo_tauri::server::Middleware>{},
                                                                  opt);
    if (auto port = t.server->start()) t.port = *port;
    return t;
}

}  // namespace quillo_test
