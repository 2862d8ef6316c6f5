// The diagnostics snapshot: one JSON document describing the running
// program when a problem is reported, built under a fixed time budget and
// without ever waiting on a busy value of the shared state (what cannot be
// read at once is null and named in "partial").
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/http/router.h"
#include "core/db/gate.h"
#include "core/support/guarded.h"

namespace quillo_tauri::server {

class BlockingPool;
struct SettingsMirrors;
struct IdentifyState;
struct Batches;
struct IngestTasks;
struct DetectorSlot;
struct SpeciesSlot;
struct HangBreaker;
struct Gates;
namespace bridge {
struct PluginState;
struct LrPluginSetup;
struct LrCrashStats;
}

struct DiagnosticsContext {
    std::shared_ptr<BlockingPool> blocking;
    std::shared_ptr<quillo_core::db::ReadPool> read_pool;
    std::shared_ptr<Gates> gates;
    std::shared_ptr<SettingsMirrors> mirrors;
    std::shared_ptr<bridge::PluginState> plugin;
    std::shared_ptr<IdentifyState> identify;
    std::shared_ptr<bridge::LrPluginSetup> plugin_setup;
    std::shared_ptr<Batches> batches;
    std::shared_ptr<IngestTasks> ingest_tasks;
    std::shared_ptr<quillo_core::Guarded<bridge::LrCrashStats>> lr_crash_stats;
    std::shared_ptr<DetectorSlot> detector_slot;
    std::shared_ptr<SpeciesSlot> species;
    std::shared_ptr<HangBreaker> classify_breaker;
    std::filesystem::path thumbnails_dir;

    DiagnosticsContext() = default;
    template <class State>
        requires(!std::is_same_v<State, DiagnosticsContext>)
    DiagnosticsContext(const State& s)  // NOLINT(google-explicit-constructor)
        : blocking(s.blocking),
          read_pool(s.read_pool),
          gates(s.gates),
          mirrors(s.mirrors),
          plugin(s.plugin),
          identify(s.identify),
          plugin_setup(s.plugin_setup),
          batches(s.batches),
          ingest_tasks(s.ingest_tasks),
          lr_crash_stats(s.lr_crash_stats),
          detector_slot(s.detector_slot),
          species(s.species),
          classify_breaker(s.classify_breaker),
          thumbnails_dir(s.thumbnails_dir) {}
};

// The time budget of one snapshot: the whole, and the most each of the two
// background parts is waited for.
struct DiagnosticsBudget {
    std::chrono::milliseconds total{8'000};
    std::chrono::milliseconds database{5'000};
    std::chrono::milliseconds files{5'000};
};

struct DiagnosticsSnapshot {
    nlohmann::json document;
    // One label per read that was skipped, in the order the reads were tried.
    std::vector<std::string> partial;
};

// Builds the snapshot. Never fails: a busy value is null and labelled, a
// late or failed part leaves its members null or empty. A late part is
// abandoned, not interrupted: it ends on its own and its result is dropped.
DiagnosticsSnapshot collect_diagnostics_bounded(const DiagnosticsContext& ctx, const DiagnosticsBudget& budget = {});

// GET /debug/diagnostics: the document of a fresh snapshot.
void register_diagnostics_routes(Router& router, const DiagnosticsContext& ctx);

}  // namespace quillo_tauri::server
