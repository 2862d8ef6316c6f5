/*
 * Answers GET /heartbeat by passing one JSON object through the registered members while the
 * removal gate is held shared. The route first tries this on the I/O thread without waiting. If
 * the gate is not free at once, a pooled worker waits for it and builds the same answer.
 */
#include "app/heartbeat/routes.h"

#include "app/runtime/blocking_pool.h"
#include "app/runtime/gates.h"

namespace quillo_tauri::server::heartbeat {

void Members::add_member(Member m) {
    std::lock_guard lock(add_mu_);
    // Copy, append and publish run under one lock; otherwise two additions could start from the
    // same list and one would be lost.
    auto next = std::make_shared<List>(*members_.load());
    next->push_back(std::move(m));
    members_.store(std::move(next));
}

std::shared_ptr<const Members::List> Members::list() const { return members_.load(); }

namespace {

// The answer, with the removal gate's shared side held by the caller.
nlohmann::json build_held(const HeartbeatContext& state, const Request& req) {
    nlohmann::json out = {{"status", "ok"}, {"dbFatal", state.db_fatal->load()}};
    // This pointer keeps the list alive through the loop, even if an addition publishes a new one.
    const auto members = state.heartbeat_members->list();
    for (const auto& m : *members) m(req, out);
    return out;
}

}  // namespace

nlohmann::json build(const HeartbeatContext& state, const Request& req) {
    auto shared = state.gates->removal_gate.read();
    return build_held(state, req);
}

std::optional<nlohmann::json> try_build(const HeartbeatContext& state, const Request& req) {
    auto shared = state.gates->removal_gate.try_read();
    if (!shared) return std::nullopt;
    return build_held(state, req);
}

// The worker's job may outlive the handler call, so it captures copies of state and res and reads
// the request through res, not through the reference req.
void register_routes(Router& router, const HeartbeatContext& state) {
    router.get(
            "/heartbeat",
            [state](Request& req, Responder res) {
                if (auto out = try_build(state, req)) {
                    res.send(Response::json(*out));
                    return;
                }
                // A removal holds the gate or waits for it: the wait is a
                // worker's, never the I/O thread's.
                state.blocking->spawn(res, [state, res] { res.send(Response::json(build(state, res.request()))); });
            },
            RouteOptions().on_io_thread());
}

}  // namespace quillo_tauri::server::heartbeat
