// What the sources area reads and writes: the sources and their scans,
// refreshes and exclusions.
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

namespace quillo_core::source_health {
class Reachability;
}
namespace quillo_core::geo {
class GeoIndex;
}
namespace quillo_tauri::server {

// The application writes the core database layer (connections, the gate) as `db::`.
namespace db = quillo_core::db;

struct Batches;
class BlockingPool;
struct Gates;
struct IdentifyState;
class EventBus;
struct SettingsMirrors;
struct DetectorSlot;
struct HangBreaker;
struct RoadReport;
struct FocusAdvancedSlot;
class GeoPriorState;
struct IngestTasks;
class SkipLog;
struct SpeciesSlot;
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
namespace bridge {
struct PluginState;
}
namespace lrcloud_source {
struct LrCloudState;
}
namespace google_source {
struct GoogleState;
}

struct SourcesContext {
    std::shared_ptr<quillo_core::db::WriterDb> writer;
    std::shared_ptr<quillo_core::db::ReadPool> read_pool;
    std::shared_ptr<Batches> batches;
    std::shared_ptr<BlockingPool> blocking;
    std::shared_ptr<Gates> gates;
    std::shared_ptr<quillo_core::source_health::Reachability> reachability;
    std::shared_ptr<IdentifyState> identify;
    std::filesystem::path thumbnails_dir;
    std::shared_ptr<EventBus> events;
    std::shared_ptr<SettingsMirrors> mirrors;
    std::shared_ptr<DetectorSlot> detector_slot;
    std::shared_ptr<HangBreaker> classify_breaker;
    std::shared_ptr<quillo_core::Guarded<RoadReport>> classify_hooks;
    std::filesystem::path data_dir;
    std::shared_ptr<FocusAdvancedSlot> focus_advanced;
    std::shared_ptr<const quillo_core::geo::GeoIndex> geo_index;
    std::shared_ptr<GeoPriorState> geo_prior;
    std::shared_ptr<images::ImagesState> images;
    std::shared_ptr<IngestTasks> ingest_tasks;
    std::shared_ptr<std::atomic<std::int64_t>> last_background_write_ms;
    std::shared_ptr<SkipLog> skip_log;
    std::shared_ptr<SpeciesSlot> species;
    std::shared_ptr<TaxonomySlot> taxonomy;
    std::shared_ptr<background::Passes> passes;
    std::shared_ptr<quillo_core::Guarded<PerfMetrics>> perf;
    std::shared_ptr<quillo_core::sync::Signal> journal_writes;
    std::shared_ptr<apple_photos::PhotosState> photos;
    // The plug-in's liveness, which removing its open catalog forgets.
    std::shared_ptr<bridge::PluginState> plugin;
    std::shared_ptr<lrcloud_source::LrCloudState> lrcloud;
    std::shared_ptr<google_source::GoogleState> google;

    SourcesContext() = default;
    // Implicit on purpose: a caller hands its own context, or the whole state,
    // where this narrower one is asked for.
    template <class State>
        requires(!std::is_same_v<State, SourcesContext>)
    SourcesContext(const State& s)  // NOLINT(google-explicit-constructor)
        : writer(s.writer),
          read_pool(s.read_pool),
          batches(s.batches),
          blocking(s.blocking),
          gates(s.gates),
          reachability(s.reachability),
          identify(s.identify),
          thumbnails_dir(s.thumbnails_dir),
          events(s.events),
          mirrors(s.mirrors),
          detector_slot(s.detector_slot),
          classify_breaker(s.classify_breaker),
          classify_hooks(s.classify_hooks),
          data_dir(s.data_dir),
          focus_advanced(s.focus_advanced),
          geo_index(s.geo_index),
          geo_prior(s.geo_prior),
          images(s.images),
          ingest_tasks(s.ingest_tasks),
          last_background_write_ms(s.last_background_write_ms),
          skip_log(s.skip_log),
          species(s.species),
          taxonomy(s.taxonomy),
          passes(s.passes),
          perf(s.perf),
          journal_writes(s.journal_writes),
          photos(photos_of(s)),
          plugin(plugin_of(s)),
          lrcloud(lrcloud_of(s)),
          google(google_of(s)) {}

private:
    // Narrower contexts converted to this one carry no Photos slice.
    template <class State>
    static std::shared_ptr<apple_photos::PhotosState> photos_of(const State& s) {
        if constexpr (requires { s.photos; })
            return s.photos;
        else
            return nullptr;
    }
    template <class State>
    static std::shared_ptr<bridge::PluginState> plugin_of(const State& s) {
        if constexpr (requires { s.plugin; })
            return s.plugin;
        else
            return nullptr;
    }
    // Narrower contexts carry no cloud slice: the cloud source then reads
    // as not connected.
    template <class State>
    static std::shared_ptr<lrcloud_source::LrCloudState> lrcloud_of(const State& s) {
        if constexpr (requires { s.lrcloud; })
            return s.lrcloud;
        else
            return nullptr;
    }
    // Nor a Google slice: the Google source then has no account.
    template <class State>
    static std::shared_ptr<google_source::GoogleState> google_of(const State& s) {
        if constexpr (requires { s.google; })
            return s.google;
        else
            return nullptr;
    }
};

}  // namespace quillo_tauri::server
