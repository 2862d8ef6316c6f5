/*
 * Scores a photo's detection boxes for aesthetics: it reads the rows that need a score, scores
 * them against the photo's RGBA pixels and writes the results back. The per-photo entry does all
 * three steps on a connection its caller holds, while the classification entry scores with no
 * connection held and hands the write to the writer's grouped commit. The library backfill lists
 * photo ids once, then passes each decoded thumbnail to the per-photo entry under a fresh writer
 * lock. The start-up pass wraps that backfill in a stored setting so that later starts skip it.
 */
#include "app/quality/aesthetics_pass.h"

#include <chrono>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app/images/thumb_cache.h"
#include "app/runtime/perf.h"
#include "app/quality/quality_context.h"
#include "core/support/applog.h"
#include "core/migrations/settings.h"
#include "core/inference/detector.h"
#include "core/quality/quality_store/aesthetics_store.h"
#include "core/quality/quality_store/unscored_photos.h"
#include "core/support/best_effort.h"

namespace quillo_tauri::server {

namespace ae = quillo_core::aesthetics;
namespace qs = quillo_core::quality_store;
using quillo_core::applog::durable;

namespace {

struct Scored {
    std::vector<ae::ScoredAesthetics> rows;
    // Covers the scoring alone, not the database work around it; kept beside the rows because the
    // callers log it only after a write that stored something.
    double ms = 0;
};

Scored score_timed(std::span<const std::uint8_t> rgba, std::uint32_t width, std::uint32_t height,
                   std::span<const ae::AestheticsRow> rows) {
    // The steady clock never goes backwards, so a change of the system time during scoring cannot
    // distort the figure.
    const auto t = std::chrono::steady_clock::now();
    Scored s;
    s.rows = ae::score_rows(rgba, width, height, rows);
    s.ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count();
    return s;
}

void log_stage(PerfStore& perf, double ms, std::string_view lr_id) {
    perf_log(perf, fmt::format("stage=focus_simple ms={:.1f} lr_id={}", ms, lr_id));
}

}  // namespace

std::int64_t store_aesthetics_for_image(quillo_core::db::Connection& conn, PerfStore& perf, std::string_view lr_id,
                                        std::span<const std::uint8_t> rgba, std::uint32_t width,
                                        std::uint32_t height, bool only_missing) {
    const auto rows = ae::aesthetics_rows(conn, lr_id, only_missing);
    if (rows.empty()) return 0;
    const auto scored = score_timed(rgba, width, height, rows);
    const auto n = ae::write_aesthetics(conn, scored.rows, only_missing);
    if (n > 0) log_stage(perf, scored.ms, lr_id);
    return n;
}

std::int64_t store_aesthetics_while_classifying(const QualityContext& state, std::string_view lr_id,
                                                std::span<const std::uint8_t> rgba, std::uint32_t width,
                                                std::uint32_t height) {
    std::vector<ae::AestheticsRow> rows;
    {
        // The scope gives the pooled connection back before scoring starts.
        auto r = state.read_pool->lock();
        rows = ae::aesthetics_rows(*r, lr_id, true);
    }
    if (rows.empty()) return 0;
    const auto scored = score_timed(rgba, width, height, rows);
    // Committed with the photos other workers store meanwhile. A failed
    // write has aborted the transaction, which the commit then reports.
    std::int64_t n = 0;
    auto outcome = state.writer->commit_grouped({.write = [&](db::Connection& conn) -> quillo_core::Result<> {
        // The rows were read earlier on another connection, so a box may have gained a score
        // since; `only_missing` stays true here as in the read.
        n = ae::write_aesthetics(conn, scored.rows, true);
        return {};
    }, .committed = {}});
    // The callback may have set `n` before the commit failed, so this path returns 0 rather than
    // `n`.
    if (!outcome.result) {
        durable(fmt::format("aesthetics {}: not stored: {}", lr_id, outcome.result.error().to_string()));
        return 0;
    }
    if (n > 0) log_stage(*state.perf, scored.ms, lr_id);
    return n;
}

AestheticsBackfill run_aesthetics_backfill(const QualityContext& state) {
    std::vector<std::string> ids;
    {
        auto w = state.writer->lock();
        if (auto found = qs::photos_with_unscored_boxes(*w, qs::QualityScore::aesthetics)) ids = std::move(*found);
    }
    AestheticsBackfill out;
    for (const auto& lr_id : ids) {
        auto frame = images::decode_cached_thumb(state.thumbnails_dir, lr_id);
        if (!frame) continue;
        std::int64_t n = 0;
        {
            // Held for this photo's read, scoring and write, since the callee does all three on
            // this connection; decoding the next thumbnail happens with the lock released.
            auto w = state.writer->lock();
            n = store_aesthetics_for_image(*w, *state.perf, lr_id, frame->rgba, frame->width, frame->height, false);
        }
        // Photos that write 2, 0 and 5 detections give photos = 2 and detections = 7.
        if (n > 0) ++out.photos;
        out.detections += n;
    }
    return out;
}

void run_startup_aesthetics_pass(const QualityContext& state) {
    namespace dm = quillo_core::database_migrations;
    {
        // Released at the end of this scope because the backfill takes the writer lock itself.
        auto w = state.writer->lock();
        if (dm::get_setting(*w, "aesthetics_backfilled", "") == "1") return;
    }
    try {
        const auto done = run_aesthetics_backfill(state);
        durable(fmt::format("aesthetics backfill: {} photo(s), {} detection(s)", done.photos, done.detections));
    } catch (...) {
        quillo_core::log_caught("aesthetics backfill");
    }
    // Set even after a failure: the recompute route runs the pass on demand.
    auto w = state.writer->lock();
    if (auto r = dm::set_setting(*w, "aesthetics_backfilled", "1"); !r)
        durable("aesthetics backfill: " + r.error().to_string());
}

}  // namespace quillo_tauri::server
