// The ingest phase of a folder scan: a few worker threads share the list of
// new files, claim them one at a time, skip files whose folder the user
// excluded meanwhile, ingest each (its JPEG companion in its place when a
// RAW cannot be decoded) and publish the scan's progress.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/ingest_breaker.h"
#include "core/source_scan/plan.h"

namespace quillo_tauri::server {

struct ServerState;

// The excluded sub-folders as last read, shared by the workers of one scan
// and re-read by whichever worker finds it older than `max_age`.
struct ExcludedDirsCache {
    std::mutex mu;
    std::vector<std::string> dirs;
    std::chrono::steady_clock::time_point refreshed_at;
};

// Everything the workers of one scan share.
struct FolderIngest {
    std::string source;
    std::int64_t session_id = 0;
    std::uint64_t seq = 0;  // the batch the scan works for
    std::vector<quillo_core::source_scan::IngestItem> items;
    quillo_core::source_scan::Fallbacks fallbacks;  // RAW path -> its JPEG set aside
    std::uint64_t offset = 0;                       // photos accounted for before this phase
    std::atomic<std::size_t> next{0};
    std::atomic<std::uint64_t> finished{0};
    quillo_core::ingest_breaker::IngestBreaker breaker;
    ExcludedDirsCache excluded;
    std::chrono::milliseconds excluded_max_age{3000};
    // Reads the source's excluded folders (on a pooled reader). A failed
    // read keeps the cached list: a read error never means "no exclusions".
    std::function<quillo_core::Result<std::vector<std::string>>()> read_excluded;
};

// One worker: runs until the items are exhausted, the batch is cancelled or
// another batch took over (checked before every claim; polls every 300 ms
// while paused). A claimed item is always finished and counted.
void folder_ingest_worker(const ServerState& state, FolderIngest& scan);

// Runs `workers` workers on `scan` in one scope and waits for all of them.
void run_folder_ingest_workers(const ServerState& state, FolderIngest& scan, std::size_t workers);

}  // namespace quillo_tauri::server
