/*
 * Records skipped photos twice: in a bounded in-memory log guarded by its own mutex, and as table
 * rows written under the writer's lock. record_skip_detail fills memory first, so a missing writer
 * or failed insert costs only the row. The free functions reach both through the context; clearing
 * one does not clear the other.
 */
#include "app/analysis/skip_log.h"

#include "core/db/gate.h"
#include "app/images/thumb_cache.h"
#include "app/analysis/road_report_context.h"
#include "core/store/analysis_skips.h"
#include "core/support/best_effort.h"

namespace quillo_tauri::server {

void SkipLog::add(SkipEntry entry) {
    std::lock_guard lock(mu_);
    // Counted before the entry is moved away, since the move may empty its reason. Counts are not
    // lowered when old entries are dropped, so after 600 skips they total 600 while 500 entries
    // remain.
    ++counts_[entry.reason];
    entries_.push_back(std::move(entry));
    while (entries_.size() > kSkipLogCapacity) entries_.pop_front();
}

void SkipLog::clear() {
    std::lock_guard lock(mu_);
    entries_.clear();
    counts_.clear();
}

SkipLogSnapshot SkipLog::snapshot() const {
    std::lock_guard lock(mu_);
    // Entries and counts are copied under the same lock, so they describe the same moment.
    return SkipLogSnapshot{{entries_.begin(), entries_.end()}, counts_};
}

std::string_view cut_chars(std::string_view text, std::size_t max_chars) {
    std::size_t chars = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        auto byte = static_cast<unsigned char>(text[i]);
        // A continuation byte belongs to the character before it.
        if ((byte & 0xC0) == 0x80) continue;
        // Tested at the start of a character, so the cut falls between two. For "aéb" and a limit
        // of 2, the bytes of "é" sit at 1 and 2, and the cut at index 3 leaves "aé". The result is
        // a view into `text` and must not outlive it.
        if (chars == max_chars) return text.substr(0, i);
        ++chars;
    }
    return text;
}

void record_skip_detail(const RoadReportContext& state, std::string_view catalog, std::string_view lr_id,
                        std::string_view reason, std::string_view label, std::string_view path,
                        std::optional<std::string_view> detail) {
    // The source label is kept only here; it is not passed to the table row.
    state.skip_log->add(SkipEntry{std::string(lr_id), std::string(cut_chars(path, kSkipMemoryPathChars)),
                                  std::string(reason), std::string(label)});

    std::optional<std::string_view> cut_detail;
    if (detail) cut_detail = cut_chars(*detail, kSkipTableDetailChars);
    // Without a writer the skip stays in memory only.
    if (!state.writer) return;
    auto writer = state.writer->lock();
    // The table's `label` column keeps the photo's path. The in-memory
    // entry stays whatever happens here; the row is only a report.
    quillo_core::best_effort(quillo_core::store::insert_analysis_skip(*writer, {.catalog = catalog,
                                                                                .lr_id = lr_id,
                                                                                .reason = reason,
                                                                                .label = cut_chars(path, kSkipTablePathChars),
                                                                                .detail = cut_detail,
                                                                                .at_secs = images::unix_now_secs()}),
                             "skip log: row not stored");
}

void clear_skip_log(const RoadReportContext& state) { state.skip_log->clear(); }

SkipLogSnapshot skip_log_snapshot(const RoadReportContext& state) { return state.skip_log->snapshot(); }

// Leaves the in-memory log as it is; without a writer it does nothing.
void clear_source_skips(const RoadReportContext& state, std::string_view catalog) {
    if (!state.writer) return;
    auto writer = state.writer->lock();
    quillo_core::best_effort(quillo_core::store::delete_analysis_skips(*writer, catalog),
                             "skip log: rows of the source not cleared");
}

}  // namespace quillo_tauri::server
