// What the batch area reads and writes: the active batch, its queue and
// runners, the plug-in link.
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

struct Batches;
struct IdentifyState;
struct SpeciesSlot;
struct DetectorSlot;
class BlockingPool;
class EventBus;
struct SettingsMirrors;
struct HangBreaker;

struct BatchContext {
    std::shared_ptr<Batches> batches;
    std::shared_ptr<IdentifyState> identify;
    std::shared_ptr<quillo_core::db::WriterDb> writer;
    std::shared_ptr<quillo_core::db::ReadPool> read_pool;
    std::shared_ptr<SpeciesSlot> species;
    std::shared_ptr<DetectorSlot> detector_slot;
    std::shared_ptr<BlockingPool> blocking;
    std::shared_ptr<EventBus> events;
    std::shared_ptr<SettingsMirrors> mirrors;
    std::filesystem::path data_dir;
    std::shared_ptr<HangBreaker> classify_breaker;

    BatchContext() = default;
    // Implicit on purpose: a caller hands its own context, or the whole state,
    // where this narrower one is asked for.
    template <class State>
        requires(!std::is_same_v<State, BatchContext>)
    BatchContext(const State& s)  // NOLINT(google-explicit-constructor)
        : batches(s.batches),
          identify(s.identify),
          writer(s.writer),
          read_pool(s.read_pool),
          species(s.species),
          detector_slot(s.detector_slot),
          blocking(s.blocking),
          events(s.events),
          mirrors(s.mirrors),
          data_dir(s.data_dir),
          classify_breaker(s.classify_breaker) {}
};

}  // namespace quillo_tauri::server
