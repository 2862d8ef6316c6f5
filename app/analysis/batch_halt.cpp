/*
 * Both public functions lead to one helper that tests and changes the batch inside a single `with`
 * call, so the decision and the change apply to the same batch state.
 */
#include "app/analysis/batch_halt.h"

#include <fmt/format.h>

#include "app/batch/batch_state.h"
#include "app/analysis/road_report_context.h"
#include "core/support/applog.h"

namespace quillo_tauri::server {

namespace {

void halt_if(const RoadReportContext& state, std::optional<std::uint64_t> seq, std::string_view reason,
             std::string_view explanation) {
    state.batches->batch.with([&](BatchState& b) {
        // Without a number any running batch matches; with 7 while batch 8 runs, nothing happens.
        // A second halt finds the batch paused and returns, so the first reason stays.
        if (b.status != BatchStatus::running || (seq && b.seq != *seq)) return;
        b.status = BatchStatus::paused;
        b.control = BatchControl::pause;
        b.halted = std::string(reason);
        quillo_core::applog::durable(
            fmt::format("BATCH PAUSED ({}) — {}/{} photos. {}", reason, b.done, b.total, explanation));
    });
}

}  // namespace

void halt_batch(const RoadReportContext& state, std::string_view reason, std::string_view explanation) {
    halt_if(state, std::nullopt, reason, explanation);
}

void halt_batch_of(const RoadReportContext& state, std::uint64_t seq, std::string_view reason,
                   std::string_view explanation) {
    halt_if(state, seq, reason, explanation);
}

}  // namespace quillo_tauri::server
