// The local HTTP/1.1 server: Boost.Beast over Asio, 127.0.0.1 only.
//
// A pool of I/O threads sized to the machine runs every connection
// asynchronously, so idle keep-alive connections and deferred answers
// (long polls) hold no thread; blocking work goes to a BlockingPool.
// Each request: headers are read, the route is matched (its body limit
// applies while the body is read), the header check says whether the body
// is worth reading, then the middleware chain runs, then the extractors
// (query, declared body kind), then the handler.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/http/http.h"
#include "app/http/router.h"

namespace quillo_tauri::server {

// Why the server could not listen: kind is "port-conflict" (the address is
// in use; the message names the holder when it can be found) or
// "server-error" (any other failure). The integrator turns it into the
// window event of that name.
struct BindError {
    std::string kind;
    std::string message;
};

inline constexpr std::size_t kMaxConnections = 2048;

// What a request's headers say before its body is read.
enum class HeaderVerdict {
    open,           // the body is read; the request is no proof of the token
    authenticated,  // the body is read; the request carries the token
    refused,        // the answer never depends on the body: it is not read
};
// Called on an I/O thread with the request's method, target, path, headers
// and route (no body, no query yet); must be quick and thread-safe.
using HeaderCheck = std::function<HeaderVerdict(const Request&)>;

struct ServerOptions {
    std::string address = "127.0.0.1";
    std::uint16_t port = 3947;  // 0 picks a free port (tests)
    std::size_t io_threads = 0;  // 0: one per two cores (at least 2)
    // Waiting for the next request's headers on a keep-alive connection.
    std::chrono::milliseconds idle_timeout = std::chrono::seconds(75);
    // Reading one request body, and writing one response.
    std::chrono::milliseconds body_timeout = std::chrono::seconds(120);
    std::chrono::milliseconds write_timeout = std::chrono::seconds(120);
    // A body that sends nothing for this long ends its connection.
    std::chrono::milliseconds body_stall_timeout = std::chrono::seconds(10);
    // A connection that has been reading a body for slow_body_after at less
    // than slow_body_rate bytes a second may give way to a newcomer at the
    // cap; loopback clients send far faster.
    std::chrono::milliseconds slow_body_after = std::chrono::milliseconds(500);
    std::uint64_t slow_body_rate = 64 * 1024;
    // Asked before each body is read. A refused request with a body is
    // answered by the middleware chain without its body, then its
    // connection closes; a refused request never reaches a handler (401 in
    // its place). None: every body is read and no connection counts as
    // authenticated.
    HeaderCheck header_check;
    // How long stop() lets requests in progress finish.
    std::chrono::milliseconds stop_grace = std::chrono::seconds(5);
    std::size_t header_limit = 64 * 1024;
    // Open connections at most (lowered to half the descriptor limit when
    // that is smaller). A client arriving at the cap takes the place of, in
    // this order: a connection only lingering after its answer, the one
    // idle the longest among those that never showed the token, then among
    // those that did, the slowest slow body among connections that never
    // showed the token, then among those that did. When none is there it is
    // answered 503.
    std::size_t max_connections = kMaxConnections;
    // Called when start() fails to listen.
    std::function<void(const BindError&)> on_bind_error;
};

class HttpServer {
public:
    HttpServer(Router router, std::vector<Middleware> middleware, ServerOptions options = {});
    ~HttpServer();  // stops
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // Binds and starts serving; returns the bound port.
    std::expected<std::uint16_t, BindError> start();

    // Stops accepting, closes idle connections, lets requests in progress
    // finish within stop_grace, then ends every connection. Idempotent.
    // Never call it from a handler or an I/O thread (it joins them).
    void stop();

    std::uint16_t port() const;

private:
    friend class Session;
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace quillo_tauri::server
