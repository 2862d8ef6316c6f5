// What the plug-in routes reach: the plug-in state, the writer (photo
// catalogs, the change journal), the blocking pool and the journal's signal;
// and what the catalog writes built for the plug-in read: the write-back
// switches, the naming mirrors, the taxonomy, and the Lightroom Classic
// controller every queued write is also handed to.
//
// The members carry the names the server state gives them, so a larger
// context (or the whole state, at the composition root) converts to this one
// by copying the shared pointers it holds.
#pragma once

#include <memory>
#include <type_traits>

#include "core/db/gate.h"
#include "core/keywords/naming.h"

namespace quillo_core::sync {
class Signal;
}

namespace quillo_tauri::server {

class BlockingPool;
struct Batches;
struct SettingsMirrors;
struct TaxonomySlot;
namespace bridge {
struct PluginState;
}

struct BridgeContext {
    std::shared_ptr<bridge::PluginState> plugin;
    std::shared_ptr<quillo_core::db::WriterDb> writer;
    std::shared_ptr<BlockingPool> blocking;
    std::shared_ptr<quillo_core::sync::Signal> journal_writes;
    std::shared_ptr<SettingsMirrors> mirrors;
    std::shared_ptr<quillo_core::keywords::NamingMirrors> naming;
    std::shared_ptr<TaxonomySlot> taxonomy;
    // Holds the Lightroom Classic controller.
    std::shared_ptr<Batches> batches;

    BridgeContext() = default;
    // Implicit on purpose: a caller hands its own context, or the whole state,
    // where this narrower one is asked for.
    template <class State>
        requires(!std::is_same_v<State, BridgeContext>)
    BridgeContext(const State& s)  // NOLINT(google-explicit-constructor)
        : plugin(s.plugin),
          writer(s.writer),
          blocking(s.blocking),
          journal_writes(s.journal_writes),
          mirrors(s.mirrors),
          naming(s.naming),
          taxonomy(s.taxonomy),
          batches(s.batches) {}
};

}  // namespace quillo_tauri::server
