#include "app/analysis/heartbeat_progress.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <span>
#include <string>

#include "app/analysis/identify_session.h"
#include "app/analysis/stall_watchdog.h"
#include "app/batch/batch_state.h"
#include "app/runtime/blocking_pool.h"
#include "core/sources/source_health.h"

namespace quillo_tauri::server {

namespace {

// How long a fresh probe of a source root may take.
constexpr auto kSourceProbeWait = std::chrono::seconds(1);

struct Snapshot {
    ProcessingProgress progress;
    BatchState batch;
};

Snapshot take_snapshot(const AnalysisContext& state) {
    Snapshot s;
    s.progress = state.identify->processing_progress.with([](const ProcessingProgress& p) { return p; });
    s.batch = state.batches->batch.with([](const BatchState& b) {
        // Only what the idle test reads: the set of photos handed in may be large.
        BatchState copy;
        copy.status = b.status;
        copy.source_path = b.source_path;
        copy.halted = b.halted;
        copy.icloud_waiting = b.icloud_waiting;
        copy.started_at = b.started_at;
        return copy;
    });
    return s;
}

// Seconds the active batch has gone without progress: from its last
// progress stamp or, before any, from its start.
std::optional<std::uint64_t> idle_secs(const Snapshot& s, std::uint64_t now) {
    if (!s.batch.active()) return std::nullopt;
    const std::uint64_t last = std::max(s.progress.updated_at, s.batch.started_at);
    return now > last ? now - last : 0;
}

// "source" when the cached answer says the idle batch's root is gone. A
// stale or missing answer is probed off this thread; the cache holds the
// previous answer (reachable when never asked) until the probe answers.
std::optional<std::string> waiting_on(const AnalysisContext& state, const BatchState& batch, std::uint64_t idle) {
    const std::optional<std::string> root = source_wait_root(batch, idle);
    if (!root) return std::nullopt;
    state.blocking->spawn([reachability = state.reachability, root = *root] {
        reachability->refresh(std::span<const std::string>(&root, 1), kSourceProbeWait);
    });
    if (state.reachability->reachable(*root)) return std::nullopt;
    return std::string("source");
}

}  // namespace

void add_heartbeat_progress(const AnalysisContext& state, std::uint64_t now, nlohmann::json& out) {
    const Snapshot s = take_snapshot(state);
    out["filename"] = s.progress.label ? nlohmann::json(*s.progress.label) : nlohmann::json(nullptr);
    out["current"] = s.progress.max_index;
    out["total"] = s.progress.total;
    out["rerunActive"] = s.progress.rerun_active;
    const std::optional<std::uint64_t> idle = idle_secs(s, now);
    out["idleFor"] = idle ? nlohmann::json(*idle) : nlohmann::json(nullptr);
    const std::optional<std::string> waiting = idle ? waiting_on(state, s.batch, *idle) : std::nullopt;
    out["waiting"] = waiting ? nlohmann::json(*waiting) : nlohmann::json(nullptr);
}

}  // namespace quillo_tauri::server
