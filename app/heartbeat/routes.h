// GET /heartbeat: the interface's and the plug-in's regular look at the
// server. Subsystems add their members to the state's `heartbeat_members`.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/http/router.h"
#include "app/runtime/state.h"

namespace quillo_tauri::server::heartbeat {

// Fills members of the answer; runs on a blocking thread with the removal
// gate held shared. Register before the server starts.
using Member = std::function<void(const ServerState&, const Request&, nlohmann::json&)>;

// The members one server's heartbeat answers with, in registration order.
class Members {
public:
    void add_member(Member m);
    std::vector<Member> list() const;

private:
    mutable std::mutex mu_;
    std::vector<Member> members_;
};

nlohmann::json build(const ServerState& state, const Request& req);

void register_routes(Router& router, const ServerState& state);

}  // namespace quillo_tauri::server::heartbeat
