// Ingesting photos of sources made of plain files: folders and the
// independent files the user drops on the application.
//
// `ingest_one` is the acquire stage of the ingest road for these sources,
// what happens before a frame exists: it checks the identifier is not
// another source's, honours a reject flag set in other applications, reads
// the file (feeding the scan's read-failure breaker), decodes it, and hands
// the frame with everything known of the file to `ingest_frame`. The
// scan's files are shared by a few worker threads (`scan_workers`).
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/analysis/persist_frame.h"
#include "app/analysis/scan_workers.h"
#include "app/images/dxo.h"
#include "core/sources/ingest_breaker.h"
#include "core/sources/source_scan/plan.h"
#include "core/sources/vantor_link.h"
#include "app/analysis/analysis_context.h"

namespace quillo_tauri::server {

// The source name and skip label of the independent files.
inline constexpr std::string_view kIndependentCatalog = "__independent_files__";
inline constexpr std::string_view kIndependentLabel = "independent";

// The shortest long edge a file's frame may have to be analysed, and the
// shorter one a provisional DxO rendering (a preview of an edit not yet
// exported) is allowed.
inline constexpr std::uint32_t kFileMinSize = 800;
inline constexpr std::uint32_t kFileMinSizeProvisionalDxo = 500;

// Ingests one file of source `catalog` into session `session_id`; `label`
// ("folder", "independent") goes into skip records; `breaker` is shared by
// every worker of the scan. True only when the file was read but could not
// be decoded (so a folder scan can try the other file of a RAW+JPEG pair);
// false in every other case, success included. Never holds the writer
// connection when it returns. With a `lane`, a new photo may be committed
// after it returns (see `PersistLane`); `breaker` must then outlive the
// lane's redo list.
bool ingest_one(const AnalysisContext& state, std::string_view catalog, std::int64_t session_id,
                const quillo_core::source_scan::IngestItem& item, std::string_view label,
                quillo_core::ingest_breaker::IngestBreaker& breaker, PersistLane* lane = nullptr);

// Creates the source row of the independent files unless it exists; a
// failure is ignored.
void ensure_independent_catalog(const AnalysisContext& state);

// What the workers of one independent-files import share.
struct IndependentImport {
    std::vector<quillo_core::source_scan::IngestItem> items;
    std::int64_t session_id = 0;
    std::uint64_t seq = 0;  // the batch the workers work for
    std::atomic<std::size_t> next{0};
    std::atomic<std::uint64_t> done{0};
    std::atomic<bool> source_ensured{false};
    quillo_core::ingest_breaker::IngestBreaker breaker;
};

// One worker of an independent-files import: takes files until the list is
// exhausted, the batch is cancelled or another batch takes over (checked
// before every file); polls every 300 ms while paused. Each analysed file
// without a box gets a "no_detection" skip record; the first stored photo
// creates the source row. Progress goes to the plug-in progress record and
// to the batch while it is still the same batch.
void independent_files_worker(const AnalysisContext& state, IndependentImport& import);

}  // namespace quillo_tauri::server
