// What the batch area reads and writes: the active batch, its queue and
// runners, the plug-in link; and, for the runners that re-read, re-analyse
// and refresh stored photos, what the analysis road, classification and the
// sources reach (so this context converts to theirs).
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

#include "core/db/gate.h"
#include "core/support/guarded.h"

namespace quillo_core::source_health {
class Reachability;
}
namespace quillo_core::geo {
class GeoIndex;
}
namespace quillo_core::sync {
class Signal;
}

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
struct Gates;
struct RoadReport;
struct FocusAdvancedSlot;
class GeoPriorState;
struct IngestTasks;
class SkipLog;
struct TaxonomySlot;
struct PerfMetrics;
namespace images {
struct ImagesState;
}
namespace background {
class Passes;
}
namespace bridge {
struct PluginState;
}
namespace apple_photos {
struct PhotosState;
}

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
    std::filesystem::path thumbnails_dir;
    std::shared_ptr<Gates> gates;
    std::shared_ptr<quillo_core::source_health::Reachability> reachability;
    std::shared_ptr<quillo_core::Guarded<RoadReport>> classify_hooks;
    std::shared_ptr<FocusAdvancedSlot> focus_advanced;
    std::shared_ptr<const quillo_core::geo::GeoIndex> geo_index;
    std::shared_ptr<GeoPriorState> geo_prior;
    std::shared_ptr<images::ImagesState> images;
    std::shared_ptr<IngestTasks> ingest_tasks;
    std::shared_ptr<std::atomic<std::int64_t>> last_background_write_ms;
    std::shared_ptr<SkipLog> skip_log;
    std::shared_ptr<TaxonomySlot> taxonomy;
    std::shared_ptr<background::Passes> passes;
    std::shared_ptr<quillo_core::Guarded<PerfMetrics>> perf;
    std::shared_ptr<quillo_core::sync::Signal> journal_writes;
    // The plug-in's action queue and heartbeat (null in a context built from
    // one that does not carry them).
    std::shared_ptr<bridge::PluginState> plugin;
    // The Photos slice, for the selections of a Photos source (null in a
    // context built from one that does not carry it).
    std::shared_ptr<apple_photos::PhotosState> photos;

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
          classify_breaker(s.classify_breaker),
          thumbnails_dir(s.thumbnails_dir),
          gates(s.gates),
          reachability(s.reachability),
          classify_hooks(s.classify_hooks),
          focus_advanced(s.focus_advanced),
          geo_index(s.geo_index),
          geo_prior(s.geo_prior),
          images(s.images),
          ingest_tasks(s.ingest_tasks),
          last_background_write_ms(s.last_background_write_ms),
          skip_log(s.skip_log),
          taxonomy(s.taxonomy),
          passes(s.passes),
          perf(s.perf),
          journal_writes(s.journal_writes) {
        // Narrower contexts of the analysis road carry no queue.
        if constexpr (requires { s.plugin; }) plugin = s.plugin;
        if constexpr (requires { s.photos; }) photos = s.photos;
    }
};

}  // namespace quillo_tauri::server
