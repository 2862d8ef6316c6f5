// What the per-source report reads: the photos held, the skip log of the
// last scan (`analysis_skips`), the coverage snapshot of the last catalog
// scan (`source_coverage`), the summary of the last folder sync
// (`folder_scan_summary`), and the photos whose capture date cannot be
// right. Every function runs on the connection the caller holds (the
// writer, so that the report is one state of the tables); a failed read is
// an error, never a zero.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/db/duckdb.h"
#include "core/support/error.h"

namespace quillo_core::store {

// The figures a catalog scan stores at its end.
struct SourceCoverage {
    std::int64_t total = 0;
    std::int64_t rejected = 0;
    std::int64_t out_of_scope = 0;
    std::int64_t parse_failed = 0;
    std::int64_t not_reached = 0;
    std::int64_t scanned_at = 0;  // Unix seconds; ignored by the upsert, which takes `now`
};

// Replaces the coverage row of `catalog` with `c`, scanned at `now`.
Result<> upsert_source_coverage(db::Connection& conn, std::string_view catalog, const SourceCoverage& c,
                                std::int64_t now);

// One row of the skip log.
struct SkippedPhoto {
    std::string lr_id;
    std::string reason;
    std::optional<std::string> label;
    std::optional<std::string> detail;
    std::int64_t at_secs = 0;
};

// The summary of the last folder sync; `updated` is 0 when never counted.
struct FolderSyncSummary {
    std::int64_t ingested = 0, moved = 0, retired = 0, unchanged = 0, photos = 0;
    std::int64_t walk_ms = 0, diff_ms = 0, ingest_ms = 0, scanned_at = 0, updated = 0;
};

// A photo whose capture date lies more than a day after the start of the
// session that stored it (after now when it has no session): its file
// name (master name, else the last component of its path, else its
// identifier) and its capture time as "%Y-%m-%d %H:%M".
struct ImplausibleCapture {
    std::string lr_id;
    std::string file;
    std::string captured_at;
};

Result<std::int64_t> implausible_capture_count(db::Connection& conn, std::string_view catalog);
// Latest capture first, then by identifier; at most `limit` rows (none: all).
Result<std::vector<ImplausibleCapture>> implausible_capture_rows(db::Connection& conn, std::string_view catalog,
                                                                 std::optional<std::int64_t> limit);

// The report of one source. Lists are cut at `kReportListLimit`; the counts
// are exact.
inline constexpr std::int64_t kReportListLimit = 500;
struct SourceReport {
    std::int64_t analyzed = 0;
    std::int64_t skipped_count = 0;
    std::vector<std::pair<std::string, std::int64_t>> reason_counts;  // largest first
    std::vector<SkippedPhoto> skipped;                                // most recent first
    std::optional<SourceCoverage> coverage;
    std::optional<FolderSyncSummary> last_scan;
    std::int64_t implausible_count = 0;
    std::vector<ImplausibleCapture> implausible;
};
Result<SourceReport> read_source_report(db::Connection& conn, std::string_view catalog);

// Every skip of the source, most recent first, with no limit.
Result<std::vector<SkippedPhoto>> all_skipped_photos(db::Connection& conn, std::string_view catalog);

}  // namespace quillo_core::store
