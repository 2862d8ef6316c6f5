// What GET /heartbeat reads: the members registered for it, the gates it
// holds, the dead-database flag.
//
// The members carry the names the server state gives them, so a larger
// context (or the whole state, at the composition root) converts to this one
// by copying the shared pointers it holds.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <type_traits>

#include "core/db/gate.h"

namespace quillo_tauri::server {

// The application writes the core database layer (connections, the gate) as `db::`.
namespace db = quillo_core::db;

class BlockingPool;
struct Gates;
namespace heartbeat {
class Members;
}

struct HeartbeatContext {
    std::shared_ptr<BlockingPool> blocking;
    std::shared_ptr<Gates> gates;
    std::shared_ptr<std::atomic<bool>> db_fatal;
    std::shared_ptr<heartbeat::Members> heartbeat_members;

    HeartbeatContext() = default;
    // Implicit on purpose: a caller hands its own context, or the whole state,
    // where this narrower one is asked for.
    template <class State>
        requires(!std::is_same_v<State, HeartbeatContext>)
    HeartbeatContext(const State& s)  // NOLINT(google-explicit-constructor)
        : blocking(s.blocking),
          gates(s.gates),
          db_fatal(s.db_fatal),
          heartbeat_members(s.heartbeat_members) {}
};

}  // namespace quillo_tauri::server
