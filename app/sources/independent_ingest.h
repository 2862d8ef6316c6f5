// The independent-files batch: the photos the user dropped on the window,
// outside any source, taken into the pseudo-source "__independent_files__".
//
// A drop records what it cannot read, recognises files it already holds by
// their identifier (path, time and size), re-reads in place a held file
// whose content changed at the same path, and ingests the new ones on a
// few workers under one drop session. A drop that stores nothing leaves no
// session behind. It is the runner of the batch queue's `IndependentFiles`
// work; POST /source/independent/add queues one.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "core/sources/source_scan/plan.h"
#include "app/sources/sources_context.h"

namespace quillo_core::db {
class Connection;
}

namespace quillo_tauri::server {

// Registers `run_independent_ingest` as the runner of `IndependentFiles`
// batches. Called once while the server state is built.
void register_independent_files_runner(const SourcesContext& state);

// The whole drop of batch `seq` on the calling (blocking) thread; returns
// once the batch is done or cancelled, or another batch took over.
void run_independent_ingest(const SourcesContext& state, std::uint64_t seq, const std::vector<std::string>& paths);

// The identifiers of the photos the independent-files source holds, on the
// connection the caller holds; empty when they cannot be read.
std::unordered_set<std::string> known_independent_ids(quillo_core::db::Connection& conn);

// The drop item of one dropped path: a supported photo whose metadata can
// be read (links followed), with its independent identifier; none for any
// other path.
std::optional<quillo_core::source_scan::IngestItem> drop_item(const std::string& path);

}  // namespace quillo_tauri::server
