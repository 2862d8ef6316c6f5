// The folder source scan: brings the database in line with a folder on
// disk. It walks the folder, compares what it finds with the photos already
// held, then follows moves, re-reads changed photos, retires photos whose
// file is gone and ingests new files on a few worker threads.
//
// A scan never removes photos on weak evidence: it refuses (pauses its
// batch and applies nothing) when the known photos cannot be read, when the
// source cannot be probed or its root becomes unreadable during the walk,
// when the exclusion list cannot be read, and when the planned removals look
// implausible (every file gone; half the known photos lost; or fewer than
// one known photo in ten found while new files appeared, as when another
// disk is mounted at the same path); removals under any unreadable
// sub-folder are held back.
//
// The scan is the runner of the batch queue's `FolderScan` work. Routes
// queue one with `queue_folder_scan` (or `enqueue_batch_in_chain` with a
// `FolderScan` work item, then `try_dispatch_next`).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "app/batch/batch_state.h"
#include "core/support/error.h"
#include "core/sources/source_scan/plan.h"
#include "app/sources/sources_context.h"

namespace quillo_core::db {
class Connection;
}

namespace quillo_tauri::server {

// Registers `run_source_scan` as the runner of `FolderScan` batches. Called
// once while the server state is built.
void register_folder_scan_runner(const SourcesContext& state);

// Queues a scan of folder source `source` (root `root`; `selection` holds
// folder node ids "d:…"/"f:…", empty for the whole folder; `full` re-reads
// every photo) and tries to start it at once. Returns the queue entry id
// (see `is_queued`), or 0 when the same scan is already running.
std::uint64_t queue_folder_scan(const SourcesContext& state, std::string source, std::string root, bool full,
                                std::vector<std::string> selection, std::optional<BatchChain> chain = std::nullopt);

// The whole scan of batch `seq` on the calling (blocking) thread. Returns
// once the batch is done or cancelled, or another batch took over. A
// refused scan pauses its batch with the reason and waits for the user:
// "resume" scans again from the start, "cancel" ends the batch.
void run_source_scan(const SourcesContext& state, std::uint64_t seq, const std::string& source,
                     const std::string& root, bool full, const std::vector<std::string>& selection);

// The outcome row of a source's last completed scan. Failures are logged
// and otherwise ignored: the summary is informative only.
struct FolderScanSummary {
    std::uint64_t ingested = 0;
    std::uint64_t moved = 0;
    std::uint64_t retired = 0;
    std::uint64_t unchanged = 0;
    std::uint64_t photos = 0;
    std::uint64_t walk_ms = 0;
    std::uint64_t diff_ms = 0;
    std::uint64_t ingest_ms = 0;
};
void upsert_folder_scan_summary(const SourcesContext& state, std::string_view source, const FolderScanSummary& s);
void set_folder_scan_updated(const SourcesContext& state, std::string_view source, std::uint64_t updated);

// The photos of the independent-files source keyed by path (rows without a
// path left out). The caller holds the writer connection. A failed read is
// an error, never an empty map.
quillo_core::Result<std::unordered_map<std::string, quillo_core::source_scan::KnownFile>> independent_rows_by_path(
    quillo_core::db::Connection& conn);

}  // namespace quillo_tauri::server
