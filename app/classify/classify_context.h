// What the classify area reads and writes: the species engine and its
// outcomes, the backlog passes, the breed names.
//
// The members carry the names the server state gives them, so a larger
// context (or the whole state, at the composition root) converts to this one
// by copying the shared pointers it holds.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <type_traits>

#include "core/sync/signal.h"

#include "core/support/guarded.h"

#include "core/db/gate.h"

namespace quillo_core::geo {
class GeoIndex;
}
namespace quillo_tauri::server {

// The application writes the core database layer (connections, the gate) as `db::`.
namespace db = quillo_core::db;

struct SpeciesSlot;
struct SettingsMirrors;
struct HangBreaker;
struct DetectorSlot;
struct RoadReport;
struct Gates;
struct TaxonomySlot;
class BlockingPool;
struct Batches;
struct DecisionLocks;
class EventBus;
struct FocusAdvancedSlot;
class GeoPriorState;
struct IdentifyState;
class SkipLog;
struct PerfMetrics;
namespace background {
class Passes;
}

struct ClassifyContext {
    std::shared_ptr<SpeciesSlot> species;
    std::shared_ptr<quillo_core::db::WriterDb> writer;
    std::shared_ptr<quillo_core::db::ReadPool> read_pool;
    std::shared_ptr<SettingsMirrors> mirrors;
    std::shared_ptr<HangBreaker> classify_breaker;
    std::shared_ptr<DetectorSlot> detector_slot;
    std::shared_ptr<quillo_core::Guarded<RoadReport>> classify_hooks;
    std::filesystem::path thumbnails_dir;
    std::shared_ptr<Gates> gates;
    std::shared_ptr<TaxonomySlot> taxonomy;
    std::filesystem::path data_dir;
    std::shared_ptr<BlockingPool> blocking;
    std::shared_ptr<Batches> batches;
    std::shared_ptr<EventBus> events;
    std::shared_ptr<FocusAdvancedSlot> focus_advanced;
    std::shared_ptr<const quillo_core::geo::GeoIndex> geo_index;
    std::shared_ptr<GeoPriorState> geo_prior;
    std::shared_ptr<IdentifyState> identify;
    std::shared_ptr<std::atomic<std::int64_t>> last_background_write_ms;
    std::shared_ptr<SkipLog> skip_log;
    std::shared_ptr<quillo_core::Guarded<PerfMetrics>> perf;
    std::shared_ptr<background::Passes> passes;
    std::shared_ptr<quillo_core::sync::Signal> journal_writes;
    // A breed edit is a decision on its photo: one at a time per photo, plan
    // to delivery (review/decision_locks.h). Absent, the edit takes no lock.
    std::shared_ptr<DecisionLocks> decision_locks;

    ClassifyContext() = default;
    // Implicit on purpose: a caller hands its own context, or the whole state,
    // where this narrower one is asked for.
    template <class State>
        requires(!std::is_same_v<State, ClassifyContext>)
    ClassifyContext(const State& s)  // NOLINT(google-explicit-constructor)
        : species(s.species),
          writer(s.writer),
          read_pool(s.read_pool),
          mirrors(s.mirrors),
          classify_breaker(s.classify_breaker),
          detector_slot(s.detector_slot),
          classify_hooks(s.classify_hooks),
          thumbnails_dir(s.thumbnails_dir),
          gates(s.gates),
          taxonomy(s.taxonomy),
          data_dir(s.data_dir),
          blocking(s.blocking),
          batches(s.batches),
          events(s.events),
          focus_advanced(s.focus_advanced),
          geo_index(s.geo_index),
          geo_prior(s.geo_prior),
          identify(s.identify),
          last_background_write_ms(s.last_background_write_ms),
          skip_log(s.skip_log),
          perf(s.perf),
          passes(s.passes),
          journal_writes(s.journal_writes),
          decision_locks(decision_locks_of(s)) {}

private:
    // Contexts narrower than the server state carry no decision locks.
    template <class State>
    static std::shared_ptr<DecisionLocks> decision_locks_of(const State& s) {
        if constexpr (requires { s.decision_locks; })
            return s.decision_locks;
        else
            return nullptr;
    }
};

}  // namespace quillo_tauri::server
