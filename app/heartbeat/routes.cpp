#include "app/heartbeat/routes.h"

#include <mutex>
#include <vector>

#include "app/runtime/blocking_pool.h"

namespace quillo_tauri::server::heartbeat {

namespace {

std::mutex g_mu;
std::vector<Member>& members() {
    static std::vector<Member> m;
    return m;
}

}  // namespace

void add_member(Member m) {
    std::lock_guard lock(g_mu);
    members().push_back(std::move(m));
}

nlohmann::json build(const ServerState& state, const Request& req) {
    nlohmann::json out = {{"status", "ok"}, {"dbFatal", state.db_fatal->load()}};
    std::vector<Member> copy;
    {
        std::lock_guard lock(g_mu);
        copy = members();
    }
    auto shared = state.gates->removal_gate.read();
    for (const auto& m : copy) m(state, req, out);
    return out;
}

void register_routes(Router& router, const ServerState& state) {
    router.get("/heartbeat", blocking_handler(*state.blocking,
                                              [state](Request& req) { return Response::json(build(state, req)); }));
}

}  // namespace quillo_tauri::server::heartbeat
