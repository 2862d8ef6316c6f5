// What the analysis road reads and writes for one photo: the gates,
// detection, thumbnail, place, quality, persistence and identification
// stages, and the identify route.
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
namespace quillo_core::source_health {
class Reachability;
}
namespace quillo_tauri::server {

// The application writes the core database layer (connections, the gate) as `db::`.
namespace db = quillo_core::db;

struct SettingsMirrors;
struct IdentifyState;
struct DetectorSlot;
struct IngestTasks;
struct Batches;
class EventBus;
struct SpeciesSlot;
class BlockingPool;
class SkipLog;
struct RoadReport;
struct HangBreaker;
struct FocusAdvancedSlot;
struct Gates;
class GeoPriorState;
struct TaxonomySlot;
struct PerfMetrics;
namespace images {
struct ImagesState;
}
namespace bridge {
struct PluginState;
}
namespace background {
class Passes;
}

struct AnalysisContext {
    std::shared_ptr<quillo_core::db::WriterDb> writer;
    std::shared_ptr<SettingsMirrors> mirrors;
    std::shared_ptr<IdentifyState> identify;
    std::shared_ptr<DetectorSlot> detector_slot;
    std::shared_ptr<const quillo_core::geo::GeoIndex> geo_index;
    std::filesystem::path thumbnails_dir;
    std::shared_ptr<IngestTasks> ingest_tasks;
    std::shared_ptr<Batches> batches;
    std::shared_ptr<quillo_core::db::ReadPool> read_pool;
    std::shared_ptr<EventBus> events;
    std::shared_ptr<SpeciesSlot> species;
    std::shared_ptr<quillo_core::source_health::Reachability> reachability;
    std::shared_ptr<images::ImagesState> images;
    // Holds the catalog the plug-in reported open.
    std::shared_ptr<bridge::PluginState> plugin;
    std::shared_ptr<BlockingPool> blocking;
    std::shared_ptr<SkipLog> skip_log;
    std::shared_ptr<quillo_core::Guarded<RoadReport>> classify_hooks;
    std::shared_ptr<HangBreaker> classify_breaker;
    std::filesystem::path data_dir;
    std::shared_ptr<FocusAdvancedSlot> focus_advanced;
    std::shared_ptr<Gates> gates;
    std::shared_ptr<GeoPriorState> geo_prior;
    std::shared_ptr<std::atomic<std::int64_t>> last_background_write_ms;
    std::shared_ptr<TaxonomySlot> taxonomy;
    std::shared_ptr<quillo_core::Guarded<PerfMetrics>> perf;
    std::shared_ptr<background::Passes> passes;
    std::shared_ptr<quillo_core::sync::Signal> journal_writes;

    AnalysisContext() = default;
    // Implicit on purpose: a caller hands its own context, or the whole state,
    // where this narrower one is asked for.
    template <class State>
        requires(!std::is_same_v<State, AnalysisContext>)
    AnalysisContext(const State& s)  // NOLINT(google-explicit-constructor)
        : writer(s.writer),
          mirrors(s.mirrors),
          identify(s.identify),
          detector_slot(s.detector_slot),
          geo_index(s.geo_index),
          thumbnails_dir(s.thumbnails_dir),
          ingest_tasks(s.ingest_tasks),
          batches(s.batches),
          read_pool(s.read_pool),
          events(s.events),
          species(s.species),
          reachability(s.reachability),
          images(s.images),
          plugin(s.plugin),
          blocking(s.blocking),
          skip_log(s.skip_log),
          classify_hooks(s.classify_hooks),
          classify_breaker(s.classify_breaker),
          data_dir(s.data_dir),
          focus_advanced(s.focus_advanced),
          gates(s.gates),
          geo_prior(s.geo_prior),
          last_background_write_ms(s.last_background_write_ms),
          taxonomy(s.taxonomy),
          perf(s.perf),
          passes(s.passes),
          journal_writes(s.journal_writes) {}
};

}  // namespace quillo_tauri::server
