// The skip log: a trace of every photo a source scan did not analyse.
//
// Two places keep it. A small in-memory log held by the server state
// (per-reason counts since the last clear and the newest 500 entries) feeds
// the development metrics report; the table `analysis_skips` feeds the per-source report and
// is emptied per source at the start of each scan, so it always describes
// the last scan of every source.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>
#include "app/analysis/road_report_context.h"

namespace quillo_tauri::server {

// Entries the in-memory log keeps (the oldest go first).
inline constexpr std::size_t kSkipLogCapacity = 500;
// Characters (Unicode scalar values) of a path kept in memory ...
inline constexpr std::size_t kSkipMemoryPathChars = 120;
// ... and in the table, with the detail's cut.
inline constexpr std::size_t kSkipTablePathChars = 200;
inline constexpr std::size_t kSkipTableDetailChars = 300;

// One skipped photo in memory.
struct SkipEntry {
    std::string lr_id;
    std::string path;    // cut to kSkipMemoryPathChars characters
    std::string reason;  // reason code ("too_small", "read_error", ...)
    std::string label;   // source label ("source", "folder", "independent", ...)
};

// A copy of the in-memory log.
struct SkipLogSnapshot {
    std::vector<SkipEntry> entries;                // oldest first
    std::map<std::string, std::uint64_t> counts;  // reason -> skips since the last clear
};

// The in-memory log: one per server, shared by every thread that records.
class SkipLog {
public:
    // Counts the entry's reason and keeps the entry, dropping the oldest
    // beyond kSkipLogCapacity.
    void add(SkipEntry entry);
    void clear();
    SkipLogSnapshot snapshot() const;

private:
    mutable std::mutex mu_;
    std::deque<SkipEntry> entries_;
    std::map<std::string, std::uint64_t> counts_;
};

// Records one skip: in the state's log, then as a row of `analysis_skips` written
// through the writer connection. The caller must not hold the writer. A
// failing insert loses only the row.
void record_skip_detail(const RoadReportContext& state, std::string_view catalog, std::string_view lr_id,
                        std::string_view reason, std::string_view label, std::string_view path,
                        std::optional<std::string_view> detail);

// Empties the state's in-memory log (entries and counts).
void clear_skip_log(const RoadReportContext& state);

// A copy of the state's in-memory log, for the metrics report.
SkipLogSnapshot skip_log_snapshot(const RoadReportContext& state);

// Removes the table rows of one source, at the start of its scan; a failure
// is ignored. The caller must not hold the writer.
void clear_source_skips(const RoadReportContext& state, std::string_view catalog);

// The first `max_chars` Unicode scalar values of a UTF-8 text (never cut
// inside a character).
std::string_view cut_chars(std::string_view text, std::size_t max_chars);

}  // namespace quillo_tauri::server
