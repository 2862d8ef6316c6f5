// What keyword naming and delivery reach: the naming mirrors, the installed
// taxonomy handle, the blocking pool the routes run on, the writer, the
// plug-in state, delivery's own slice and the Photos slice.
//
// The members carry the names the server state gives them, so a larger
// context (or the whole state, at the composition root) converts to this one
// by copying the shared pointers it holds.
#pragma once

#include <memory>
#include <type_traits>

#include "core/db/gate.h"
#include "core/keywords/naming.h"

namespace quillo_tauri::server {

class BlockingPool;
struct TaxonomySlot;
struct KeywordDeliveryState;
namespace bridge {
struct PluginState;
}
namespace apple_photos {
struct PhotosState;
}

struct KeywordsContext {
    std::shared_ptr<quillo_core::keywords::NamingMirrors> naming;
    std::shared_ptr<TaxonomySlot> taxonomy;
    std::shared_ptr<BlockingPool> blocking;
    std::shared_ptr<quillo_core::db::WriterDb> writer;
    std::shared_ptr<bridge::PluginState> plugin;
    std::shared_ptr<KeywordDeliveryState> keyword_delivery;
    std::shared_ptr<apple_photos::PhotosState> photos;

    KeywordsContext() = default;
    // Implicit on purpose: a caller hands its own context, or the whole state,
    // where this narrower one is asked for.
    template <class State>
        requires(!std::is_same_v<State, KeywordsContext>)
    KeywordsContext(const State& s)  // NOLINT(google-explicit-constructor)
        : naming(s.naming),
          taxonomy(s.taxonomy),
          blocking(s.blocking),
          writer(s.writer),
          plugin(s.plugin),
          keyword_delivery(s.keyword_delivery),
          photos(s.photos) {}
};

}  // namespace quillo_tauri::server
