// The loaded species engine, shared by every handler and worker, with what
// is needed to load it again and the flags of the work built on it.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/recognition/bioclip/engine.h"
#include "core/support/guarded.h"

namespace quillo_tauri::server {

// The files the start-up loader built the engine from; the CPU fallback
// loads them again.
struct BioclipLoadPaths {
    std::filesystem::path encoder;
    std::filesystem::path catalog;
    std::filesystem::path index_dir;
    // Folders searched, in order, for the gate and breed models.
    std::vector<std::filesystem::path> model_dirs;
};

struct SpeciesSlot {
    // The engine slot: readers copy the pointer under the lock and use the
    // engine after releasing it; a replacement never disturbs them.
    std::mutex mu;
    std::shared_ptr<quillo_core::bioclip::BioclipEngine> engine;  // null until loaded
    // Refines identifying right now (POST /refine).
    std::atomic<std::int64_t> refine_inflight{0};
    // The index folder of the loaded engine.
    quillo_core::Guarded<std::optional<std::filesystem::path>> index_dir;
    // Empty until the engine has been loaded once.
    quillo_core::Guarded<std::optional<BioclipLoadPaths>> load_paths;
    // The loaded engine's identity: its model version and the identities of
    // the files it was built from (see model_identity.h); none when unknown.
    quillo_core::Guarded<std::optional<std::string>> identity;

    // How many callers run the encoder at once (the road's workers), so a
    // load sizes each run's threads to share the cores; 0 when unknown.
    std::atomic<unsigned> concurrent_runs{0};

    // Set when the engine was reloaded on the CPU after repeated hangs.
    std::atomic<bool> cpu_fallback{false};
    // True while the breed backfill runs.
    std::atomic<bool> breed_backfill{false};
    // True while the classification backlog is being resumed.
    std::atomic<bool> resume_running{false};
    // The classification backlog as last counted, for readers that may not
    // query (the heartbeat): -1 before the first count. A count runs on the
    // blocking pool, one at a time (`backlog_counting`); `backlog_counted_at`
    // is its end in milliseconds on the steady clock.
    std::atomic<std::int64_t> backlog_count{-1};
    std::atomic<std::int64_t> backlog_counted_at{0};
    std::atomic<bool> backlog_counting{false};

    // Shows the user the notice that identification moved to the CPU (the
    // desktop shell's dialog); unset, the notice goes to the durable log.
    quillo_core::Guarded<std::function<void()>> cpu_fallback_notice;
};

// A copy of the loaded engine pointer (null when none).
std::shared_ptr<quillo_core::bioclip::BioclipEngine> current_engine(SpeciesSlot& slot);
// Replaces the loaded engine.
void install_engine(SpeciesSlot& slot, std::shared_ptr<quillo_core::bioclip::BioclipEngine> engine);

}  // namespace quillo_tauri::server
