#include "app/heartbeat/routes.h"

#include "app/runtime/blocking_pool.h"
#include "app/runtime/gates.h"

namespace quillo_tauri::server::heartbeat {

void Members::add_member(Member m) {
    std::lock_guard lock(mu_);
    members_.push_back(std::move(m));
}

std::vector<Member> Members::list() const {
    std::lock_guard lock(mu_);
    return members_;
}

nlohmann::json build(const HeartbeatContext& state, const Request& req) {
    nlohmann::json out = {{"status", "ok"}, {"dbFatal", state.db_fatal->load()}};
    // Members run on a copy: one may take its time without holding the list.
    const std::vector<Member> copy = state.heartbeat_members->list();
    auto shared = state.gates->removal_gate.read();
    for (const auto& m : copy) m(req, out);
    return out;
}

void register_routes(Router& router, const HeartbeatContext& state) {
    router.get("/heartbeat", blocking_handler(*state.blocking,
                                              [state](Request& req) { return Response::json(build(state, req)); }));
}

}  // namespace quillo_tauri::server::heartbeat
