// Noticing a wedged /identify.
//
// Photos pushed by the plug-in run as background tasks that pass through
// waiting and working stages. Each registers itself (`IngestTracker`) in a
// registry of tasks in flight; a watchdog looks at it every 15 seconds and,
// when a task has sat in one stage for two minutes, writes one detailed
// report to the application log, then one line when the stall clears. It
// only reports: it never cancels or releases anything.
//
// Also here: whether an idle batch waits on a source that cannot be reached.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/support/guarded.h"
#include "core/sync/semaphore.h"
#include "app/analysis/analysis_context.h"

namespace quillo_tauri::server {

struct BatchState;
class PeriodicRunner;

// A task stuck this long in one stage is reported.
inline constexpr std::uint64_t kStallThresholdSecs = 120;
// Pause between two checks of the watchdog.
inline constexpr std::uint64_t kStallCheckSecs = 15;
// Most tasks listed in one report.
inline constexpr std::size_t kStallListMax = 24;

// One identify task in flight.
struct IngestInflight {
    std::string lr_id;
    std::string_view stage;    // a static stage name
    std::uint64_t stage_since = 0;  // Unix seconds
    std::uint64_t started = 0;      // Unix seconds
};

// `QUILLO_INGEST_INFLIGHT` as a decimal number (optional leading "+"); 16
// when absent, unreadable or 0.
std::size_t ingest_inflight_capacity();

// The registry of identify tasks and the permits that bound them.
struct IngestTasks {
    IngestTasks() : IngestTasks(ingest_inflight_capacity()) {}
    explicit IngestTasks(std::size_t ingest_capacity)
        : ingest_capacity(ingest_capacity), ingest_permits(ingest_capacity) {}

    quillo_core::Guarded<std::map<std::uint64_t, IngestInflight>> tasks;
    std::atomic<std::uint64_t> task_seq{0};
    // Set when the program quits. From then on no photo is taken in to be
    // stored: the route answers that it must be sent again, so the wait at
    // quit covers every photo the plug-in was told was received.
    std::atomic<bool> closed{false};
    const std::size_t ingest_capacity;
    // Photos pushed by the plug-in in flight.
    quillo_core::sync::Semaphore ingest_permits;
    // Concurrent persist steps and species steps of those photos.
    quillo_core::sync::Semaphore persist_permits{4};
    quillo_core::sync::Semaphore bioclip_permits{3};
};

// The registration of one identify task; dropping it unregisters the task.
class IngestTracker {
public:
    // Registers a task for `lr_id` in stage "spawned".
    static IngestTracker start(const AnalysisContext& state, std::string_view lr_id);
    static IngestTracker start(std::shared_ptr<IngestTasks> tasks, std::string_view lr_id);

    IngestTracker(IngestTracker&& o) noexcept : tasks_(std::move(o.tasks_)), id_(o.id_) {}
    IngestTracker& operator=(IngestTracker&&) = delete;
    IngestTracker(const IngestTracker&) = delete;
    IngestTracker& operator=(const IngestTracker&) = delete;
    ~IngestTracker();

    // The task entered stage `name` (a static text) now.
    void stage(std::string_view name);
    std::uint64_t id() const { return id_; }

private:
    IngestTracker(std::shared_ptr<IngestTasks> tasks, std::uint64_t id) : tasks_(std::move(tasks)), id_(id) {}
    std::shared_ptr<IngestTasks> tasks_;
    std::uint64_t id_;
};

// Waits until every registered task is past storing its photo (its boxes
// may still be named), for as long as those stores move: it gives up only
// when none of them ended or changed stage for `stall_limit`; returns how
// many are not stored.
std::size_t wait_for_stored_photos(IngestTasks& tasks, std::chrono::milliseconds stall_limit);

// The watchdog's checks, one report per stall.
class StallWatchdog {
public:
    explicit StallWatchdog(std::shared_ptr<IngestTasks> tasks);

    // One look at the registry at `now` (Unix seconds). Writes the report
    // when a stall begins and one line when it clears, to the durable log,
    // and returns what it wrote.
    std::optional<std::string> check(std::uint64_t now);
    bool alarm() const { return alarm_; }

private:
    std::shared_ptr<IngestTasks> tasks_;
    std::size_t capacity_;
    bool alarm_ = false;
};

// Starts the watchdog on its own thread: a check every 15 seconds, the
// first one 15 seconds from now. Called once, when the server is bound.
void spawn_ingest_stall_watchdog(PeriodicRunner& runner, const AnalysisContext& state);

// The source root an idle batch may be waiting on: idle for 30 s or more,
// running or paused, with a source folder, not halted and not waiting on
// iCloud downloads. Whether the root answers is the caller's question.
std::optional<std::string> source_wait_root(const BatchState& batch, std::uint64_t idle_secs);

// "source" when the batch sits idle because its source root cannot be
// reached: idle for 30 s or more, running or paused, with a source folder,
// not halted and not waiting on iCloud downloads, and the root does not
// answer a fresh probe (up to one second). `batch` is a copy the caller
// took under the batch lock and released: the probe may block, and no
// other batch work may wait for it.
std::optional<std::string_view> stall_waiting_on_source(const AnalysisContext& state, const BatchState& batch,
                                                        std::uint64_t idle_secs);

}  // namespace quillo_tauri::server
