// GET /heartbeat: the interface's and the plug-in's regular look at the
// server. Subsystems add their members to the state's `heartbeat_members`.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/http/router.h"
#include "app/heartbeat/heartbeat_context.h"

namespace quillo_tauri::server::heartbeat {

// Fills members of the answer; runs on a blocking thread with the removal
// gate held shared. Register before the server starts. A member keeps what
// it reads itself (never the member list, which holds it).
using Member = std::function<void(const Request&, nlohmann::json&)>;

// The members one server's heartbeat answers with, in registration order.
class Members {
public:
    void add_member(Member m);
    std::vector<Member> list() const;

private:
    mutable std::mutex mu_;
    std::vector<Member> members_;
};

nlohmann::json build(const HeartbeatContext& state, const Request& req);

void register_routes(Router& router, const HeartbeatContext& state);

}  // namespace quillo_tauri::server::heartbeat
