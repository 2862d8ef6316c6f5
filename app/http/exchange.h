// Internals shared by the responder and the server: the state of one
// request/response exchange.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <thread>

#include "app/http/http.h"

namespace quillo_tauri::server::detail {

struct TransformNode {
    std::function<void(Response&)> fn;
    std::shared_ptr<const TransformNode> parent;
};

struct Exchange {
    Request request;
    std::atomic<bool> answered{false};
    // Set by the connection when the client closes it before the answer.
    std::atomic<bool> client_gone{false};
    // Hands the finished response to the connection (any thread).
    std::function<void(Response&&)> deliver;
    // The connection's thread while it runs the middleware chain and the
    // handler: an answer given on it is kept in `held` and written when the
    // chain returns, without a hop through the executor.
    std::atomic<std::thread::id> chain_thread{};
    std::optional<Response> held;
    // Runs `fire` after `after` on the server's executor (any thread).
    std::function<void(std::chrono::steady_clock::duration, std::function<void()>)> arm_timer;

    Exchange() = default;
    Exchange(const Exchange&) = delete;
    Exchange& operator=(const Exchange&) = delete;
    // Answers 500 when no responder answered.
    ~Exchange();
};

}  // namespace quillo_tauri::server::detail
