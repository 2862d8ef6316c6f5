// What the images area reads and writes: thumbnails, display images and their
// routes.
//
// The members carry the names the server state gives them, so a larger
// context (or the whole state, at the composition root) converts to this one
// by copying the shared pointers it holds.
#pragma once

#include <filesystem>
#include <memory>
#include <type_traits>

#include "core/db/gate.h"

namespace quillo_tauri::server {

// The application writes the core database layer (connections, the gate) as `db::`.
namespace db = quillo_core::db;

class BlockingPool;
class EventBus;
struct SettingsMirrors;
namespace images {
struct ImagesState;
}
namespace bridge {
struct PluginState;
}

struct ImagesContext {
    std::shared_ptr<quillo_core::db::WriterDb> writer;
    std::shared_ptr<quillo_core::db::ReadPool> read_pool;
    std::shared_ptr<BlockingPool> blocking;
    std::shared_ptr<EventBus> events;
    std::shared_ptr<SettingsMirrors> mirrors;
    std::shared_ptr<images::ImagesState> images;
    // Holds the catalog the plug-in reported open.
    std::shared_ptr<bridge::PluginState> plugin;
    std::filesystem::path thumbnails_dir;

    ImagesContext() = default;
    // Implicit on purpose: a caller hands its own context, or the whole state,
    // where this narrower one is asked for.
    template <class State>
        requires(!std::is_same_v<State, ImagesContext>)
    ImagesContext(const State& s)  // NOLINT(google-explicit-constructor)
        : writer(s.writer),
          read_pool(s.read_pool),
          blocking(s.blocking),
          events(s.events),
          mirrors(s.mirrors),
          images(s.images),
          plugin(s.plugin),
          thumbnails_dir(s.thumbnails_dir) {}
};

}  // namespace quillo_tauri::server
