// The classification backlog: boxes left without candidates (a failed or
// skipped crop, a reload of the engine, a restart). A watchdog resumes it
// every minute from the photos' thumbnails, giving up on a photo after three
// failed attempts and on an unchanged backlog after three resumes.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/db/duckdb.h"
#include "core/support/error.h"
#include "app/classify/classify_context.h"

namespace quillo_tauri::server {

class PeriodicRunner;

// Failed attempts after which a box leaves the backlog.
inline constexpr std::int64_t kBacklogAttemptCap = 3;
// Resumes the watchdog launches for one unchanged backlog count.
inline constexpr std::uint32_t kWatchdogRetryLimit = 3;
inline constexpr std::chrono::seconds kWatchdogPeriod{60};
// Photos older than this in the processing progress no longer count as flowing in.
inline constexpr std::chrono::seconds kFlowingWindow{30};
// Worker threads of one resume.
inline constexpr std::size_t kResumeWorkers = 3;

struct BacklogEntry {
    std::string lr_id;
    std::string thumbnail_path;
};

// The photos with a thumbnail that have an automatic, ungated box at or
// above the detector threshold (or without a detector confidence), without
// candidates and with fewer than three failed attempts.
quillo_core::Result<std::vector<BacklogEntry>> bioclip_backlog(quillo_core::db::Connection& conn,
                                                               float min_confidence);

// The number of those photos (0 when the query fails).
std::int64_t count_backlog_photos(quillo_core::db::Connection& conn, float min_confidence);

// Starts a resume on the blocking pool and returns at once; it ends at
// once when another resume is running.
void resume_bioclip_backlog(const ClassifyContext& state);

// The resume itself, on the calling thread: reclassifies every backlog photo
// from its thumbnail with at most three workers. The number of photos
// handed to the workers (0 when another resume runs, no engine is loaded,
// identification is off or the backlog is empty).
std::size_t run_bioclip_resume(const ClassifyContext& state);

// The watchdog's memory between cycles and one cycle's decision.
class BacklogWatchdog {
public:
    // One cycle: checks that an engine is loaded, identification is on,
    // photos are not flowing in, no batch runs and no resume runs; counts
    // the backlog and calls `start_resume` unless the backlog is empty or
    // stuck. True when it called it.
    bool cycle(const ClassifyContext& state, const std::function<void()>& start_resume);

    std::int64_t last_count() const { return last_count_; }
    std::uint32_t retries() const { return retries_; }

private:
    void reset() {
        last_count_ = -1;
        retries_ = 0;
    }
    std::int64_t last_count_ = -1;
    std::uint32_t retries_ = 0;
};

// A cached backlog count older than this is counted again.
inline constexpr std::chrono::seconds kBacklogCountMaxAge{5};

// Counts the backlog now (photos still waiting for species identification,
// at the detector threshold) on a reader and keeps the count in the species
// slot. Blocks on the database.
void refresh_backlog_count(const ClassifyContext& state);

// Adds "bioclipPending", the backlog as last counted (null before the first
// count), to a heartbeat answer. It never queries: a count older than
// `kBacklogCountMaxAge` is refreshed on the blocking pool, at most one at a
// time, and a later heartbeat sees it.
void add_heartbeat_backlog(const ClassifyContext& state, nlohmann::json& out);

// Runs the watchdog every minute for the life of `runner`.
void spawn_bioclip_watchdog(PeriodicRunner& runner, const ClassifyContext& state);

}  // namespace quillo_tauri::server
