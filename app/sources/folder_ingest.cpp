/*
 * Spreads the files of one scan over several threads that share a FolderIngest. Atomic counters
 * hand out the items and count the finished ones, while progress goes to the identify state and
 * the batch under their own guards. Each worker keeps its own PersistLane and settles it before
 * leaving.
 */
#include "app/sources/folder_ingest.h"

#include <pthread.h>

#include <thread>

#include <fmt/format.h>

#include "app/batch/batch_state.h"
#include "app/batch/dispatch.h"
#include "app/analysis/file_ingest.h"
#include "app/analysis/identify_session.h"
#include "app/sources/sources_context.h"
#include "core/support/applog.h"
#include "core/support/best_effort.h"

namespace quillo_tauri::server {

namespace scan = quillo_core::source_scan;

namespace {

constexpr std::string_view kFolderLabel = "folder";

void take_items(const SourcesContext& state, FolderIngest& scan, PersistLane& lane) {
    const std::uint64_t planned = scan.items.size();
    for (;;) {
        if (runner_checkpoint(state, scan.seq) != RunnerStep::run) return;
        // Each index is handed out once. With 3 items the claims are 0, 1 and 2; a claim of 3 or
        // more means the list is exhausted.
        const std::size_t k = scan.next.fetch_add(1);
        if (k >= scan.items.size()) return;
        const scan::IngestItem& item = scan.items[k];

        // An excluded item skips the ingest but is still counted below, so the progress can reach
        // its total.
        if (!scan.excluded.is_excluded(item.rel_dir, scan.read_excluded)) {
            const bool undecodable =
                ingest_one(state, scan.source, scan.session_id, item, kFolderLabel, scan.breaker, &lane);
            if (undecodable) {
                if (auto jpeg = scan.fallbacks.find(item.path); jpeg != scan.fallbacks.end())
                    (void)ingest_one(state, scan.source, scan.session_id, scan::companion_ingest(jpeg->second),
                                     kFolderLabel, scan.breaker, &lane);
            }
            lane.redo_failed();
        }

        // Items finish out of order; the finished counter makes the
        // published index grow by one per item whatever the worker.
        const std::uint64_t n = scan.finished.fetch_add(1);
        const std::uint64_t index = scan.offset + n + 1;
        const std::uint64_t now = unix_secs_now();
        state.identify->processing_progress.with([&](ProcessingProgress& p) {
            // Two workers may take their counts in one order and arrive here in the other; the
            // maximum keeps progress from going back. With offset 100, the first finished item
            // gives 101.
            p.max_index = std::max(p.max_index, index);
            p.total = scan.offset + planned;
            p.label = item.path;
            p.updated_at = now;
        });
        state.batches->batch.with([&](BatchState& b) {
            // A batch that replaced this one must not receive its progress.
            if (b.seq == scan.seq) b.done = std::max(b.done, index);
        });
    }
}

}  // namespace

void folder_ingest_worker(const SourcesContext& state, FolderIngest& scan) {
    // The worker's new photos are committed behind it, grouped with the
    // other workers' (see PersistLane); its last one before it leaves.
    PersistLane lane{AnalysisContext(state)};
    take_items(state, scan, lane);
    // Also reached after a cancel, since take_items simply returns, so photos already handed to
    // the lane are settled.
    lane.settle_and_redo();
}

void run_folder_ingest_workers(const SourcesContext& state, FolderIngest& scan, std::size_t workers) {
    std::vector<std::jthread> threads;
    threads.reserve(workers);
    for (std::size_t i = 0; i < workers; ++i) {
        threads.emplace_back([&state, &scan, i] {
            const std::string name = fmt::format("q-scan-{}", i);
            // Linux allows 15 characters in a thread name; a longer one is refused.
            pthread_setname_np(pthread_self(), name.c_str());
            // An exception leaving a thread function would terminate the process. Caught here, it
            // ends this worker only, and the others go on claiming items.
            try {
                folder_ingest_worker(state, scan);
            } catch (...) {
                quillo_core::log_caught(
                    fmt::format("source scan {}: ingest worker {} ended on an exception", scan.source, i));
            }
        });
    }
    // The jthreads join as they leave scope.
}

}  // namespace quillo_tauri::server
