// Pipeline performance: per-stage timing statistics, the photo completion
// rate, and the performance log quillo-perf.log.
//
// Pipeline steps report one line each through perf_log, made of blank-
// separated key=value fields that begin with "stage=<name>". Every field
// whose key is "ms" is timed as "quillo:<stage>", every field "<x>_ms" as
// "quillo:<stage>_<x>"; "lr_id" names the photo.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/support/guarded.h"

namespace quillo_tauri::server {

// Recent samples kept per timing name for percentiles.
inline constexpr std::size_t kStageRing = 512;
// Completions counted by the rate.
inline constexpr std::chrono::seconds kRateWindow{20};
// Period of the snapshot line in quillo-perf.log.
inline constexpr std::chrono::seconds kPerfSnapshotInterval{300};

struct StageStat {
    std::uint64_t count = 0;
    double total_ms = 0;
    double max_ms = 0;
    std::deque<double> ring;  // the newest kStageRing samples

    void add(double ms);
    // The recent sample at fraction x of the sorted ring (x = 0.5: median);
    // 0 when there is none.
    double pct(double x) const;
};

struct PerfMetrics {
    using Clock = std::chrono::steady_clock;

    std::optional<std::string> last_lr_id;
    std::map<std::string, double> last_photo;  // timing name -> ms, for last_lr_id
    std::map<std::string, StageStat> stages;   // timing name -> statistics
    std::deque<Clock::time_point> completions;

    // Adds the timings of one "stage=..." line.
    void record_line(std::string_view line);
    void mark_photo_done(Clock::time_point at);
    // Completions at most kRateWindow before `now`, divided by the time since
    // the oldest of them (clamped to 0.001..20 s); none with fewer than two.
    std::optional<double> rate_per_sec(Clock::time_point now) const;
};

// The metrics of one running program, reached only through their lock. The
// server state owns them; whoever records or reads timings is handed them.
using PerfStore = quillo_core::Guarded<PerfMetrics>;

// Prints "[quillo][perf] {line}" on standard error, appends the line to
// quillo-perf.log and adds its timings to `perf`. Never fails.
void perf_log(PerfStore& perf, std::string_view line);
// Counts one finished photo for the rate.
void perf_mark_photo_done(PerfStore& perf);

// The batch facts a snapshot reports, gathered by the caller.
struct PerfSnapshot {
    std::string batch;   // the batch's name, empty when none
    std::string status;  // "idle", "running", ...
    bool halted = false;
    std::uint64_t done = 0;
    std::uint64_t total = 0;
    std::uint64_t master_reads = 0;
    std::uint64_t icloud_fetches = 0;
};

// "PERF SNAPSHOT batch=... eta_min=..." for the facts and a rate (photos/s).
std::string perf_snapshot_line(const PerfSnapshot& s, std::optional<double> rate);
// Appends the snapshot line, with the current rate of `perf`, to quillo-perf.log.
void write_perf_snapshot(PerfStore& perf, const PerfSnapshot& s);

class PeriodicRunner;
// Writes a snapshot every kPerfSnapshotInterval (the first one interval after
// the start) with the batch facts `gather` reads at that moment.
void spawn_perf_snapshots(PeriodicRunner& runner, std::shared_ptr<PerfStore> perf,
                          std::function<PerfSnapshot()> gather);

}  // namespace quillo_tauri::server
