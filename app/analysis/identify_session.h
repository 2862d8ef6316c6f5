// Plug-in runs: the analysis session each pushed photo is filed under, the
// plug-in's progress record, the per-request accounting of /identify and
// the colour-label cleaner.
//
// Photos pushed by the Lightroom Classic plug-in share one session while
// they come from the same catalog and follow each other within two minutes;
// a run that restarts at index 1 opens a new one with its next new photo.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/runtime/perf.h"
#include "core/lightroom/catalog_open.h"
#include "core/support/guarded.h"
#include "app/analysis/analysis_context.h"

namespace quillo_core::db {
class Connection;
}

namespace quillo_tauri::server {

// Catalog under which photos are filed while the plug-in's catalog is unknown.
inline constexpr std::string_view kPlaceholderCatalog = "Non classé";

// An open session is reused for photos at most this long after its last use.
inline constexpr std::uint64_t kSessionReuseSecs = 120;

// Some photo may have been filed under the placeholder catalog. Raised by
// resolve_session_for_identify, lowered by the re-homing once the
// placeholder holds no photo.
extern std::atomic<bool> UNCLASSIFIED_MAY_HOLD;

// Progress of the plug-in's current run, and the flag of server-side runs.
struct ProcessingProgress {
    std::optional<std::string> label;  // file name of the last photo that carried positions
    std::uint64_t max_index = 0;       // highest index seen
    std::uint64_t total = 0;           // last total received
    std::uint64_t updated_at = 0;      // Unix seconds of the last accepted request
    // Set by every server-side batch runner while it runs (with its own
    // index, total, label and time), cleared with updated_at 0 at its end;
    // the plug-in's requests leave it alone. The heartbeat shows it as
    // "rerunActive".
    bool rerun_active = false;

    // One photo of the run carried its position: keeps the highest index,
    // takes the total and the label (also when absent), stamps the time.
    void advance(std::uint64_t index, std::uint64_t new_total, std::optional<std::string> new_label,
                 std::uint64_t now);
};

// The identify session kept open between requests.
struct IdentifySession {
    std::optional<std::string> catalog;
    std::int64_t session_id = 0;
    std::uint64_t last_use = 0;  // Unix seconds
};

// The identify road's side of the server state, with the catalog the
// plug-in last reported and its liveness (read through batch/plugin_link.h).
// Each member has its own lock; in resolve_session_for_identify the order is
// (under the writer connection) identify_session, then identify_new_run.
struct IdentifyState {
    // The catalog report (name, path) whose `catalogs` row was last written:
    // a report is a change against it, so a failed write is tried again.
    quillo_core::Guarded<std::optional<std::pair<std::string, std::optional<std::string>>>> lr_catalog_stored;
    // The photo list last armed for the plug-in to fetch by token.
    quillo_core::Guarded<std::optional<std::pair<std::string, std::shared_ptr<const std::vector<std::string>>>>>
        lr_scope_armed;
    // A live connection to the catalog whose places were last read, kept
    // so that consecutive photos of one catalog do not reopen it.
    quillo_core::Guarded<std::optional<std::pair<std::string, quillo_core::lrcat::Catalog>>> catalog_places_cache;
    // The open identify session; empty at start, so the first new photo
    // after a launch always opens one.
    quillo_core::Guarded<std::optional<IdentifySession>> identify_session;
    // Raised by a photo sent with index 1; lowered when a session opens.
    quillo_core::Guarded<bool> identify_new_run{false};
    quillo_core::Guarded<ProcessingProgress> processing_progress;
    // Last contact with the plug-in (Unix seconds).
    quillo_core::Guarded<std::optional<std::uint64_t>> plugin_last_seen;
    // Number of /identify requests being handled.
    std::shared_ptr<std::atomic<std::uint64_t>> identify_inflight =
        std::make_shared<std::atomic<std::uint64_t>>(0);
};

// Unix seconds now; 0 when the clock reads before 1970.
std::uint64_t unix_secs_now();

struct SessionChoice {
    std::int64_t session_id = 0;
    std::string catalog;
};

// The session and catalog a pushed photo is filed under. `catalog` is the
// plug-in's catalog when the photo's request was read: the photo is stored
// later on its own task, by which time a request from another catalog may
// have changed the current one. Runs on the writer connection, inside the
// caller's transaction: a stored photo keeps its
// session; otherwise the open session is reused when its catalog matches,
// no new run began and it was used within two minutes, else a new session
// is opened. Its image count grows by one for each new photo.
//
// An open session is only reused while its row exists: when the
// transaction that created it rolled back, the next photo opens a new one
// instead of being filed under an id that was never stored.
SessionChoice resolve_session_for_identify(quillo_core::db::Connection& conn, const AnalysisContext& state,
                                           const std::optional<std::string>& catalog, std::string_view lr_id);
// The same for a photo the caller found without a row in this transaction,
// which is not looked up again.
SessionChoice resolve_session_for_new_photo(quillo_core::db::Connection& conn, const AnalysisContext& state,
                                            const std::optional<std::string>& catalog);
// The same at a given time (Unix seconds), for tests.
SessionChoice resolve_session_for_identify_at(quillo_core::db::Connection& conn, const AnalysisContext& state,
                                              const std::optional<std::string>& catalog, std::string_view lr_id,
                                              std::uint64_t now);

// The accounting of one /identify request: counts it in flight while it
// lives, and on destruction writes its timing line
// "stage=identify lr_id=… e2e_ms=… inflight=… after=…" to `perf`.
class IdentifyGuard {
public:
    // `started` is the instant the request began (before its form was read).
    IdentifyGuard(std::string lr_id, std::chrono::steady_clock::time_point started,
                  std::shared_ptr<std::atomic<std::uint64_t>> counter, std::shared_ptr<PerfStore> perf);
    ~IdentifyGuard();
    IdentifyGuard(const IdentifyGuard&) = delete;
    IdentifyGuard& operator=(const IdentifyGuard&) = delete;

    // The counter's value right after this request was counted.
    std::uint64_t inflight() const { return inflight_; }

private:
    std::string lr_id_;
    std::chrono::steady_clock::time_point started_;
    std::shared_ptr<std::atomic<std::uint64_t>> counter_;
    std::shared_ptr<PerfStore> perf_;
    std::uint64_t inflight_;
};

// The colour label as stored: trimmed of Unicode white space, lower-cased
// (full Unicode mapping); none when absent, empty, "none", "grey" or "gray".
std::optional<std::string> clean_color_label(const std::optional<std::string>& label);

}  // namespace quillo_tauri::server
