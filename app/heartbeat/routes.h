// GET /heartbeat: the interface's and the plug-in's regular look at the
// server. Subsystems add their members to the state's `heartbeat_members`.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/http/router.h"
#include "app/heartbeat/heartbeat_context.h"

namespace quillo_tauri::server::heartbeat {

// Fills members of the answer, with the removal gate held shared. It runs on
// the server's I/O thread, so it reads memory only: no database, no disk, no
// lock that may be held long. Register before the server starts. A member
// keeps what it reads itself (never the member list, which holds it).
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

// The answer; waits for the removal gate's shared side.
nlohmann::json build(const HeartbeatContext& state, const Request& req);
// The same, or none when the gate's shared side is not free at once.
std::optional<nlohmann::json> try_build(const HeartbeatContext& state, const Request& req);

void register_routes(Router& router, const HeartbeatContext& state);

}  // namespace quillo_tauri::server::heartbeat
