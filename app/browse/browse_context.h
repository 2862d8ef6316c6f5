// What the browsing routes read: the read pool, the gates they hold and the
// detector threshold.
//
// The members carry the names the server state gives them, so a larger
// context (or the whole state, at the composition root) converts to this one
// by copying the shared pointers it holds.
#pragma once

#include <memory>
#include <type_traits>

#include "core/db/gate.h"

namespace quillo_tauri::server {

class BlockingPool;
struct SettingsMirrors;
struct Gates;

struct BrowseContext {
    std::shared_ptr<quillo_core::db::ReadPool> read_pool;
    std::shared_ptr<BlockingPool> blocking;
    std::shared_ptr<SettingsMirrors> mirrors;
    std::shared_ptr<Gates> gates;

    BrowseContext() = default;
    // Implicit on purpose: a caller hands its own context, or the whole state,
    // where this narrower one is asked for.
    template <class State>
        requires(!std::is_same_v<State, BrowseContext>)
    BrowseContext(const State& s)  // NOLINT(google-explicit-constructor)
        : read_pool(s.read_pool), blocking(s.blocking), mirrors(s.mirrors), gates(s.gates) {}
};

}  // namespace quillo_tauri::server
