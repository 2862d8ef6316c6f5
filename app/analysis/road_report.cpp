/*
 * Supplies the functions behind the RoadReport interface. road_report hands out one shared table
 * of them, and each call receives the context whose batch, progress or skip records it works on,
 * so the table itself holds no state.
 */
#include "app/analysis/road_report.h"

#include <chrono>
#include <optional>

#include "app/analysis/batch_halt.h"
#include "app/analysis/identify_session.h"
#include "app/analysis/scan_workers.h"
#include "app/analysis/skip_log.h"
#include "app/batch/batch_state.h"
#include "app/analysis/road_report_context.h"

namespace quillo_tauri::server {

namespace {

void record_photo_skip(const RoadReportContext& state, std::string_view catalog, std::string_view lr_id,
                       std::string_view reason, std::string_view label, std::string_view detail) {
    // The reporter knows the photo, not its file: no path.
    record_skip_detail(state, catalog, lr_id, reason, label, "",
                       detail.empty() ? std::nullopt : std::optional<std::string_view>(detail));
}

bool progress_moved_recently(const RoadReportContext& state) {
    // The plug-in or a runner reported a photo of a run in the last 30 s.
    const auto now = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
    return state.identify->processing_progress.with([&](const ProcessingProgress& p) {
        // A timestamp ahead of the clock counts as recent, which also keeps the unsigned
        // subtraction from wrapping. An age of 29 s is recent, 30 s is not; a zero total or
        // timestamp means no progress.
        return p.total > 0 && p.updated_at > 0 && (now < p.updated_at || now - p.updated_at < 30);
    });
}

bool a_batch_runs(const RoadReportContext& state) {
    // Only the running status counts; a paused batch answers false.
    return state.batches->batch.with([](const BatchState& b) { return b.status == BatchStatus::running; });
}

}  // namespace

const RoadReport& road_report() {
    // The initialisers are matched by position. The last two have the same signature, so swapping
    // them would compile and exchange their answers.
    static const RoadReport report{halt_batch, record_photo_skip, progress_moved_recently, a_batch_runs};
    return report;
}

std::size_t road_worker_count(quillo_core::db::Connection& conn) { return scan_workers(conn); }

}  // namespace quillo_tauri::server
