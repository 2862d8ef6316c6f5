// What the maintenance routes use.
//
// The members carry the names the server state gives them, so a larger
// context (or the whole state, at the composition root) converts to this one
// by copying the shared pointers it holds.
#pragma once

#include <filesystem>
#include <memory>
#include <type_traits>

#include "core/db/gate.h"

namespace quillo_core::sync {
class Signal;
}

namespace quillo_tauri::server {

// The application writes the core database layer (connections, the gate) as `db::`.
namespace db = quillo_core::db;

class BlockingPool;
class EventBus;

struct AdminContext {
    std::shared_ptr<quillo_core::db::WriterDb> writer;
    std::shared_ptr<BlockingPool> blocking;
    std::shared_ptr<EventBus> events;
    std::shared_ptr<quillo_core::sync::Signal> journal_writes;
    std::filesystem::path data_dir;

    AdminContext() = default;
    // Implicit on purpose: a caller hands its own context, or the whole state,
    // where this narrower one is asked for.
    template <class State>
        requires(!std::is_same_v<State, AdminContext>)
    AdminContext(const State& s)  // NOLINT(google-explicit-constructor)
        : writer(s.writer),
          blocking(s.blocking),
          events(s.events),
          journal_writes(s.journal_writes),
          data_dir(s.data_dir) {}
};

}  // namespace quillo_tauri::server
