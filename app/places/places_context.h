// What the places area reads and writes: the photo places, the country and
// context verdicts and their background passes.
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

namespace quillo_core::geo {
class GeoIndex;
}
namespace quillo_core::sync {
class Signal;
}
namespace quillo_tauri::server {

// The application writes the core database layer (connections, the gate) as `db::`.
namespace db = quillo_core::db;

struct TaxonomySlot;
class BlockingPool;
class GeoPriorState;
class EventBus;
struct SettingsMirrors;
namespace background {
class Passes;
}

struct PlacesContext {
    std::shared_ptr<quillo_core::db::WriterDb> writer;
    std::shared_ptr<quillo_core::db::ReadPool> read_pool;
    std::shared_ptr<TaxonomySlot> taxonomy;
    std::shared_ptr<GeoPriorState> geo_prior;
    std::shared_ptr<EventBus> events;
    std::shared_ptr<const quillo_core::geo::GeoIndex> geo_index;
    std::shared_ptr<SettingsMirrors> mirrors;
    std::shared_ptr<std::atomic<std::int64_t>> last_background_write_ms;
    std::shared_ptr<background::Passes> passes;
    // Where the geography routes run their work.
    std::shared_ptr<BlockingPool> blocking;
    // Raised on every change journalled (a photo's place edited).
    std::shared_ptr<quillo_core::sync::Signal> journal_writes;

    PlacesContext() = default;
    // Implicit on purpose: a caller hands its own context, or the whole state,
    // where this narrower one is asked for.
    template <class State>
        requires(!std::is_same_v<State, PlacesContext>)
    PlacesContext(const State& s)  // NOLINT(google-explicit-constructor)
        : writer(s.writer),
          read_pool(s.read_pool),
          taxonomy(s.taxonomy),
          geo_prior(s.geo_prior),
          events(s.events),
          geo_index(s.geo_index),
          mirrors(s.mirrors),
          last_background_write_ms(s.last_background_write_ms),
          passes(s.passes),
          blocking(s.blocking),
          journal_writes(s.journal_writes) {}
};

}  // namespace quillo_tauri::server
