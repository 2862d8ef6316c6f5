// What the catalog side reads and writes: open catalogs and their registry.
//
// The members carry the names the server state gives them, so a larger
// context (or the whole state, at the composition root) converts to this one
// by copying the shared pointers it holds.
#pragma once

#include <memory>
#include <type_traits>

#include "core/db/gate.h"

namespace quillo_tauri::server {

// The application writes the core database layer (connections, the gate) as `db::`.
namespace db = quillo_core::db;

struct IdentifyState;
namespace bridge {
struct PluginState;
}
namespace images {
struct ImagesState;
}

struct LightroomContext {
    std::shared_ptr<quillo_core::db::WriterDb> writer;
    std::shared_ptr<quillo_core::db::ReadPool> read_pool;
    std::shared_ptr<images::ImagesState> images;
    std::shared_ptr<IdentifyState> identify;
    // Holds the catalog the plug-in reported open.
    std::shared_ptr<bridge::PluginState> plugin;

    LightroomContext() = default;
    // Implicit on purpose: a caller hands its own context, or the whole state,
    // where this narrower one is asked for.
    template <class State>
        requires(!std::is_same_v<State, LightroomContext>)
    LightroomContext(const State& s)  // NOLINT(google-explicit-constructor)
        : writer(s.writer),
          read_pool(s.read_pool),
          images(s.images),
          identify(s.identify),
          plugin(s.plugin) {}
};

}  // namespace quillo_tauri::server
