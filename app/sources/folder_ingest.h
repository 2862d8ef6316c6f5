// The ingest phase of a folder scan: a few worker threads share the list of
// new files, claim them one at a time, skip files whose folder the user
// excluded meanwhile, ingest each (its JPEG companion in its place when a
// RAW cannot be decoded) and publish the scan's progress.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/support/error.h"
#include "app/sources/source_exclusions/source_exclusions.h"
#include "core/sources/ingest_breaker.h"
#include "core/sources/source_scan/plan.h"
#include "app/sources/sources_context.h"

namespace quillo_tauri::server {

// Everything the workers of one scan share.
struct FolderIngest {
    // `excluded`: the folders read before the walk, as of `stamped`.
    FolderIngest(std::vector<std::string> excluded, std::chrono::steady_clock::time_point stamped)
        : excluded(std::move(excluded), stamped) {}

    std::string source;
    std::int64_t session_id = 0;
    std::uint64_t seq = 0;  // the batch the scan works for
    std::vector<quillo_core::source_scan::IngestItem> items;
    quillo_core::source_scan::Fallbacks fallbacks;  // RAW path -> its JPEG set aside
    std::uint64_t offset = 0;                       // photos accounted for before this phase
    std::atomic<std::size_t> next{0};
    std::atomic<std::uint64_t> finished{0};
    quillo_core::ingest_breaker::IngestBreaker breaker;
    // Re-read every few seconds, so a folder excluded during the scan is
    // skipped soon; a failed re-read keeps the list known.
    source_exclusions::ExcludedDirsCache excluded;
    // Reads the source's excluded folders on a pooled reader.
    source_exclusions::ExcludedDirsCache::Reader read_excluded;
};

// One worker: runs until the items are exhausted, the batch is cancelled or
// another batch took over (checked before every claim; polls every 300 ms
// while paused). A claimed item is always finished and counted.
void folder_ingest_worker(const SourcesContext& state, FolderIngest& scan);

// Runs `workers` workers on `scan` in one scope and waits for all of them.
void run_folder_ingest_workers(const SourcesContext& state, FolderIngest& scan, std::size_t workers);

}  // namespace quillo_tauri::server
