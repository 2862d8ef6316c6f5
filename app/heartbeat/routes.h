// GET /heartbeat: the interface's and the plug-in's regular look at the
// server. Subsystems add their members to the state's `heartbeat_members`.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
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
// Every heartbeat reads the list and registration is rare, so an addition
// publishes a new list and readers share the current one without copying
// its members (a copy per request would make every I/O thread bump the same
// reference counts).
class Members {
public:
    using List = std::vector<Member>;

    void add_member(Member m);
    std::shared_ptr<const List> list() const;

private:
    std::mutex add_mu_;  // serialises additions only
    std::atomic<std::shared_ptr<const List>> members_{std::make_shared<const List>()};
};

// The answer; waits for the removal gate's shared side.
nlohmann::json build(const HeartbeatContext& state, const Request& req);
// The same, or none when the gate's shared side is not free at once.
std::optional<nlohmann::json> try_build(const HeartbeatContext& state, const Request& req);

void register_routes(Router& router, const HeartbeatContext& state);

}  // namespace quillo_tauri::server::heartbeat
