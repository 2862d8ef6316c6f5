/*
 * Waits in slices of 300 ms and checks the batch between them, so a cancel takes effect after
 * about one slice.
 */
#include "app/sources/detector_wait.h"

#include <chrono>

#include "app/batch/batch_state.h"
#include "app/models/detector_slot.h"
#include "core/support/applog.h"

namespace quillo_tauri::server {

namespace {

bool cancelled_or_stale(const SourcesContext& state, std::uint64_t seq) {
    return state.batches->batch.with(
        [&](const BatchState& b) { return b.seq != seq || b.control == BatchControl::cancel; });
}

}  // namespace

bool wait_for_detector(const SourcesContext& state, std::uint64_t seq) {
    using Clock = std::chrono::steady_clock;
    const auto give_up = Clock::now() + std::chrono::minutes(5);
    while (!wait_detector_load(*state.detector_slot, std::chrono::milliseconds(300))) {
        if (cancelled_or_stale(state, seq)) return false;
        // Giving up returns true: the batch goes on without the detector.
        if (Clock::now() > give_up) {
            quillo_core::applog::durable("source scan: detector still loading after 5 min; its photos are skipped, not stored");
            return true;
        }
    }
    // Checked again because a cancel may arrive during the last slice, or before a wait that ended
    // at once.
    return !cancelled_or_stale(state, seq);
}

}  // namespace quillo_tauri::server
