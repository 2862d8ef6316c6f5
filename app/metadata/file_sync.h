// Bringing photos whose files owe the program's writes back in step: the
// replay of one photo (every keyword lineage written for it, rebuilt from
// the database, then its text fields routed again), the replay of the whole
// backlog, the catch-up task that runs it while the program runs, the
// summary the interface shows after a decision, and the background
// re-route after a photo's place changed.
//
// A photo leaves the backlog only once its replay succeeded, so a crash or
// a failure mid-replay keeps the retry.
#pragma once

#include <chrono>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/metadata/metadata_context.h"

namespace quillo_tauri::server {

class PeriodicRunner;

// The pause between two catch-up runs, from the end of one to the start of
// the next; the first run comes one pause after the start.
inline constexpr std::chrono::seconds kFileSyncCatchUpPeriod{30};

// The program's pause: kFileSyncCatchUpPeriod, unless QUILLO_FILE_SYNC_PERIOD_MS
// holds a positive number of milliseconds (the tests of the running program
// shorten it).
std::chrono::steady_clock::duration file_sync_catchup_period();

// Replays all of the photo's file writes: with hierarchical keywords on,
// its file destination is set to exactly the lineages the program wrote
// (the photographer's keywords kept), then its text fields are routed
// again. A photo whose lineages cannot be read, whose packet cannot be
// read, or whose write fails stays pending and its file as it was. True
// when the photo is left without a pending row.
bool resync_photo_files(const MetadataContext& ctx, std::string_view lr_id);

// Replays every pending photo whose file destination is available; drops
// the rows of photos with no destination (automatic writing off included)
// or a Lightroom Classic one (the plug-in has its own backlog); leaves the
// photos whose file is still away. The number of photos brought up to date.
std::size_t run_file_sync_backlog(const MetadataContext& ctx);

// The catch-up task: `run_file_sync_backlog` every `period`, on a thread of
// `runner`, one run at a time; a run that brought photos up to date says
// how many in the durable log.
void spawn_file_sync_catchup(PeriodicRunner& runner, const MetadataContext& ctx,
                             std::chrono::steady_clock::duration period = kFileSyncCatchUpPeriod);

// {"status": "written" | "pending" | "sent" | "none", "target": ...} for the
// interface after a decision: a pending photo whose file is back is
// replayed at once. Its source and marking are read in one statement.
nlohmann::ordered_json file_sync_outcome(const MetadataContext& ctx, std::string_view lr_id);
// file_sync_outcome of each of `lr_ids`, in order, from one read of all
// their sources and markings together (one statement per 500 photos); a photo
// owing a write whose file is back is replayed at once, as there. When that
// read fails, each photo is asked on its own.
std::vector<nlohmann::ordered_json> file_sync_outcomes(const MetadataContext& ctx,
                                                       std::span<const std::string> lr_ids);

// Routes the photo's metadata on the blocking pool, without waiting.
void route_metadata_later(const MetadataContext& ctx, std::string_view lr_id);

}  // namespace quillo_tauri::server
