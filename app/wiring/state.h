// Everything the running server shares, as the composition root builds it.
//
// Each subsystem keeps its members in a slice of its own, in its own header,
// and the state holds a shared pointer to it. No area sees this struct: each
// takes its own context (`app/<area>/<area>_context.h`), which copies the
// pointers it needs from here, so a function's signature shows what it
// reaches. Built once at start-up (`ServerState::build`), after the database
// is open and migrated; only the process entry, the route table and the
// tests hold it whole.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "core/db/gate.h"
#include "core/support/error.h"
#include "app/runtime/gates.h"
#include "app/runtime/settings_mirrors.h"
#include "core/keywords/naming.h"
#include "app/lightroom/open_in_quillo.h"

namespace quillo_core::database_migrations {
class SettingsRegistry;
}
namespace quillo_core::geo {
class GeoIndex;
}
namespace quillo_core::source_health {
class Reachability;
}
namespace quillo_core::sync {
class Signal;
}
namespace quillo_tauri::platform {
class WindowShell;
class LightroomProcess;
class WindowCommands;
}

namespace quillo_tauri::server {

// The application writes the core database layer (connections, the gate) as `db::`.
namespace db = quillo_core::db;

class EventBus;
class BlockingPool;
struct DetectorSlot;
struct SpeciesSlot;
struct ModelDownloads;
struct TaxonomySlot;
class GeoPriorState;
struct GeoCityProgress;
struct MetadataSyncProgress;
class UnwritableFiles;
struct FocusAdvancedSlot;
struct IdentifyState;
struct DecisionLocks;
struct StacksState;
struct TripsState;
class SkipLog;
struct RoadReport;
struct HangBreaker;
struct IngestTasks;
struct Batches;
struct PerfMetrics;
struct LrSelectionReport;
struct KeywordAuditSlot;
namespace images {
struct ImagesState;
}
namespace request_journal {
class RequestJournal;
}
namespace background {
class Passes;
}
namespace heartbeat {
class Members;
}
namespace bridge {
struct PluginState;
struct LrPluginSetup;
struct LrLiveness;
struct LrCrashStats;
}
struct KeywordDeliveryState;
namespace keyword_rewrite {
class RewriteState;
}
namespace apple_photos {
struct PhotosState;
}
namespace lrcloud_source {
struct LrCloudState;
}
namespace google_source {
struct GoogleState;
}
namespace detections {
class SpeciesNumbers;
class ListingCache;
}
class HomeIndexSlot;
namespace browse {
struct BrowseAnswers;
}
namespace v1 {
struct ApiState;
}

struct ServerState {
    // Database: the writer, the main and interactive read pools, DataGen.
    std::shared_ptr<const quillo_core::db::Database> database;
    std::shared_ptr<quillo_core::db::WriterDb> writer;
    std::shared_ptr<quillo_core::db::ReadPool> read_pool;
    std::shared_ptr<quillo_core::db::ReadPool> interactive_pool;
    std::shared_ptr<quillo_core::db::DataGen> data_gen;

    std::filesystem::path data_dir;
    std::filesystem::path thumbnails_dir;

    std::shared_ptr<EventBus> events;
    std::shared_ptr<BlockingPool> blocking;
    std::shared_ptr<platform::WindowShell> shell;
    std::shared_ptr<quillo_core::database_migrations::SettingsRegistry> settings;
    std::shared_ptr<SettingsMirrors> mirrors;
    // The naming settings behind keyword names (core/keywords/naming.h).
    std::shared_ptr<quillo_core::keywords::NamingMirrors> naming;
    std::shared_ptr<Gates> gates;
    std::shared_ptr<DetectorSlot> detector_slot;  // models/detector_slot.h
    std::shared_ptr<SpeciesSlot> species;         // models/species_slot.h
    // The model download runner's progress and remembered manifest (models/model_downloads.h).
    std::shared_ptr<ModelDownloads> downloads;
    // Every classifier call waits through it; repeated hangs open it
    // (classify/bounded.h).
    std::shared_ptr<HangBreaker> classify_breaker;
    std::shared_ptr<TaxonomySlot> taxonomy;       // taxonomy_slot.h
    std::shared_ptr<images::ImagesState> images;  // images/images_state.h
    // The compiled-in country index; null when this build carries no table.
    std::shared_ptr<const quillo_core::geo::GeoIndex> geo_index;
    std::shared_ptr<GeoPriorState> geo_prior;     // geo_prior_pass.h
    std::shared_ptr<GeoCityProgress> geo_city;    // geo_backfills.h
    std::shared_ptr<quillo_core::Guarded<MetadataSyncProgress>> metadata_sync;  // metadata/image_metadata.h
    std::shared_ptr<UnwritableFiles> unwritable_files;  // metadata/unwritable_files.h
    std::shared_ptr<FocusAdvancedSlot> focus_advanced;  // quality/focus_pass.h
    std::shared_ptr<IdentifyState> identify;            // ingest/identify_session.h
    // The photos the analysis road skipped, in memory (analysis/skip_log.h).
    std::shared_ptr<SkipLog> skip_log;
    // What classification reports back to the analysis road; members left
    // unset go to the road's own report (classify/classify_hooks.h).
    std::shared_ptr<quillo_core::Guarded<RoadReport>> classify_hooks;
    std::shared_ptr<IngestTasks> ingest_tasks;          // ingest/stall_watchdog.h
    // The active batch, its queue, runners and import switches (batch/batch_state.h).
    std::shared_ptr<Batches> batches;
    // Cached answers on whether source roots can be reached.
    std::shared_ptr<quillo_core::source_health::Reachability> reachability;  // core/sources/source_health.h
    std::shared_ptr<detections::SpeciesNumbers> species_numbers;  // detections/species_numbers.h
    // Pages of GET /detections and what they are made of (review/listing_cache.h).
    std::shared_ptr<detections::ListingCache> listing_cache;
    // The grid, filter panel and species tree answers kept for the data
    // generation they were read in (browse/answer_cache.h).
    std::shared_ptr<browse::BrowseAnswers> browse_answers;
    // Stage timings and the photo completion rate of the pipeline (perf.h).
    std::shared_ptr<quillo_core::Guarded<PerfMetrics>> perf;
    // The recent HTTP requests, recorded by the server's request log.
    std::shared_ptr<request_journal::RequestJournal> request_journal;  // http/request_journal.h
    // The background passes running now, with their progress (background.h).
    std::shared_ptr<background::Passes> passes;
    // What GET /heartbeat answers with beside its own fields (heartbeat/routes.h).
    std::shared_ptr<heartbeat::Members> heartbeat_members;
    // The Lightroom Classic plug-in: its action queue, deliveries awaiting
    // confirmation, heartbeat and open catalog (runtime/plugin_state.h).
    std::shared_ptr<bridge::PluginState> plugin;
    // The Lightroom Classic process: probe, launch attempts, frontmost
    // (platform/lightroom.h).
    std::shared_ptr<platform::LightroomProcess> lr_process;
    // The photos the plug-in last reported selected (bridge/lr_scope_routes.h).
    std::shared_ptr<LrSelectionReport> lr_selection;
    // The request to show photos kept for a claim (lightroom/open_in_quillo.h).
    std::shared_ptr<PendingOpenSlot> pending_open;
    // The commands the window's page invokes by name (platform/window_shell.h).
    std::shared_ptr<platform::WindowCommands> window_commands;
    // Keyword delivery's own slice (keywords/delivery_state.h).
    std::shared_ptr<KeywordDeliveryState> keyword_delivery;
    // The keyword rewrite job's counters and waiting photos (keywords/keyword_rewrite.h).
    std::shared_ptr<keyword_rewrite::RewriteState> keyword_rewrite;
    // The Photos library and its keyword queue (photos/photos_state.h).
    std::shared_ptr<apple_photos::PhotosState> photos;
    // Raised by every append to the change journal; its readers wait on it (journal.h).
    std::shared_ptr<quillo_core::sync::Signal> journal_writes;
    // The Lightroom cloud source: tokens (the refresh token in the support
    // folder's secret files), connection, account, album cache (cloud/cloud_state.h).
    std::shared_ptr<lrcloud_source::LrCloudState> lrcloud;
    // Review decisions on one photo, one at a time (review/decision_locks.h).
    std::shared_ptr<DecisionLocks> decision_locks;
    // The Google account: access token in memory, connection state (the
    // refresh token in the support folder's secret files) (cloud/google_token.h).
    std::shared_ptr<google_source::GoogleState> google;
    // The dashboards' in-memory copies of the database (home_index/home_index_slot.h).
    std::shared_ptr<HomeIndexSlot> home_index;
    // Burst stacks: their settings and the cached index (stacks/stacks_state.h).
    std::shared_ptr<StacksState> stacks;
    // Trips: whether a whole-library placement waits (trips/trips_context.h).
    std::shared_ptr<TripsState> trips;

    // Milliseconds since the Unix epoch of the last background write (0: none).
    std::shared_ptr<std::atomic<std::int64_t>> last_background_write_ms;
    // Set once the database is found dead (db_fatal.h); never reset.
    std::shared_ptr<std::atomic<bool>> db_fatal;
    // Whether the main window has the focus (true until told otherwise).
    std::shared_ptr<std::atomic<bool>> window_focused;
    // The current Lightroom Classic keyword audit (bridge/keyword_audit.h).
    std::shared_ptr<KeywordAuditSlot> keyword_audit;
    // The bundled Lightroom Classic plug-in's version and the install lock
    // (bridge/lr_plugin_install.h).
    std::shared_ptr<bridge::LrPluginSetup> plugin_setup;
    // The plug-in liveness watch's stall level and the process probe's cache
    // (bridge/lr_liveness.h).
    std::shared_ptr<bridge::LrLiveness> lr_liveness;
    // The crash watchdog's counters, and the flag set while a recovery or a
    // memory recycle runs (bridge/lr_crash_watchdog.h).
    std::shared_ptr<quillo_core::Guarded<bridge::LrCrashStats>> lr_crash_stats;
    std::shared_ptr<std::atomic<bool>> lr_restart_busy;
    // The external API's slice: the installation id as this run answers it (api/api_state.h).
    std::shared_ptr<v1::ApiState> api;

    struct Inputs {
        quillo_core::db::DbGate gate;
        std::filesystem::path data_dir;
        std::filesystem::path thumbnails_dir;
        std::shared_ptr<platform::WindowShell> shell;
        std::shared_ptr<BlockingPool> blocking;  // made when null
    };
    // Builds the state: registers the settings keys of the server itself,
    // loads the mirrors from the settings table.
    static quillo_core::Result<ServerState> build(Inputs in);
};

// Whether background work wrote recently (see background.h).
bool background_writing(const ServerState& state);

}  // namespace quillo_tauri::server
