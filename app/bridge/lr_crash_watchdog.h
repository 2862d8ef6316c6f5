// The crash watchdog of a Lightroom batch: every 10 s it looks at the
// active Lightroom batch. When the plug-in has been silent for 45 s and the
// Lightroom Classic process is gone, it reopens Lightroom Classic on the
// catalog the plug-in last reported, waits for the plug-in to reconnect and
// resumes the batch. When the batch has sent at least 500 photos and
// Lightroom Classic holds more than half of the machine's memory, it quits
// Lightroom Classic and runs the same recovery (a memory recycle). A
// process that still runs, or a probe that cannot tell, never leads to a
// relaunch.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "app/batch/batch_context.h"
#include "app/bridge/open_catalog.h"
#include "app/platform/lightroom.h"
#include "core/support/guarded.h"

namespace quillo_tauri::server {

class PeriodicRunner;

namespace bridge {

// Counters of the watchdog's recoveries, for the diagnostics.
struct LrCrashStats {
    std::optional<std::uint64_t> last_detected_at;  // Unix seconds
    std::uint32_t detected = 0;
    std::uint32_t resumed = 0;
    std::uint32_t gave_up = 0;
    std::uint32_t recycled = 0;

    // {"detected", "gaveUp", "lastDetectedAt", "recycled", "resumed"}.
    nlohmann::json to_json() const;
    bool operator==(const LrCrashStats&) const = default;
};

// The clocks the watchdog and its recoveries read and the pause they take;
// tests give a clock whose sleep only moves time on.
struct CrashClock {
    std::function<std::uint64_t()> unix_now;  // seconds, 0 before 1970
    std::function<std::chrono::steady_clock::time_point()> steady_now;
    std::function<void(std::chrono::milliseconds)> sleep;
};
CrashClock system_crash_clock();

struct LrCrashContext {
    BatchContext batch;  // the batch, the plug-in's heartbeat and catalog, the pool
    std::shared_ptr<quillo_core::Guarded<LrCrashStats>> lr_crash_stats;
    // Set while a recovery or a recycle runs.
    std::shared_ptr<std::atomic<bool>> lr_restart_busy;
    std::shared_ptr<platform::LightroomProcess> lr_process;
    CrashClock clock = system_crash_clock();
    OpenCatalogWait open_wait;
    // Runs a recovery or a recycle on its own (a detached thread by default).
    std::function<void(std::function<void()>)> detach;

    LrCrashContext() = default;
    template <class State>
        requires(!std::is_same_v<State, LrCrashContext>)
    LrCrashContext(const State& s)  // NOLINT(google-explicit-constructor)
        : batch(s), lr_crash_stats(s.lr_crash_stats), lr_restart_busy(s.lr_restart_busy), lr_process(s.lr_process) {}
};

// What the watchdog keeps between ticks; never shared.
struct CrashWatchMemory {
    std::uint64_t watched_started_at = 0;
    bool progressed = false;
    std::uint32_t recovery_attempts = 0;
    std::uint64_t last_busy_log_at = 0;
    std::uint64_t last_recycle_at = 0;
    // The machine's memory, read once on first use.
    std::optional<std::uint64_t> ram;
};

inline constexpr std::uint32_t kMaxRecoveryAttempts = 3;

// What a tick decided to start.
struct CrashWatchDecision {
    enum class Kind { none, recover, recycle };
    Kind kind = Kind::none;
    std::uint64_t rss = 0;
    std::uint64_t ram = 0;
    bool operator==(const CrashWatchDecision&) const = default;
};

// One tick of the watchdog: reads the batch, the heartbeat and (when they
// matter) the process and its memory, writes its log lines and answers
// what to start. Starts nothing itself.
CrashWatchDecision crash_watchdog_tick(CrashWatchMemory& memory, const LrCrashContext& ctx);

// Starts the watchdog on the runner: thread "lr-crash-watchdog", a tick
// every 10 s, the first 10 s after the start; what a tick decides runs
// through `ctx.detach`.
void spawn_lr_crash_watchdog(PeriodicRunner& runner, LrCrashContext ctx);

// The recovery after a crash, and the planned restart of a swollen
// Lightroom Classic; each ends at once when another one runs. Blocking.
void recover_crashed_lr(const LrCrashContext& ctx);
void recycle_lr(const LrCrashContext& ctx, std::uint64_t rss, std::uint64_t ram);
// Relaunches on the reported catalog, waits for the plug-in and resumes.
void recover_lr_common(const LrCrashContext& ctx, bool planned);

// The application's resident memory in bytes, when it can be read. Blocking.
std::optional<std::uint64_t> lr_rss_bytes(platform::LightroomProcess& process);

// Both batch flags ("recoveringLr", "recyclingLr") back to no.
void clear_lr_restart_flags(const BatchContext& state);

}  // namespace bridge
}  // namespace quillo_tauri::server
