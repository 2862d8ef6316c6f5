// What the plug-in routes reach: the plug-in state, the writer (photo
// catalogs, the change journal), the blocking pool and the journal's signal.
//
// The members carry the names the server state gives them, so a larger
// context (or the whole state, at the composition root) converts to this one
// by copying the shared pointers it holds.
#pragma once

#include <memory>
#include <type_traits>

#include "core/db/gate.h"

namespace quillo_core::sync {
class Signal;
}

namespace quillo_tauri::server {

class BlockingPool;
namespace bridge {
struct PluginState;
}

struct BridgeContext {
    std::shared_ptr<bridge::PluginState> plugin;
    std::shared_ptr<quillo_core::db::WriterDb> writer;
    std::shared_ptr<BlockingPool> blocking;
    std::shared_ptr<quillo_core::sync::Signal> journal_writes;

    BridgeContext() = default;
    // Implicit on purpose: a caller hands its own context, or the whole state,
    // where this narrower one is asked for.
    template <class State>
        requires(!std::is_same_v<State, BridgeContext>)
    BridgeContext(const State& s)  // NOLINT(google-explicit-constructor)
        : plugin(s.plugin), writer(s.writer), blocking(s.blocking), journal_writes(s.journal_writes) {}
};

}  // namespace quillo_tauri::server
