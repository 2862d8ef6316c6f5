/*
 * Runs the detector over one frame and returns either its boxes or the reason there are none. The
 * helper fills the result in place, and the public function around it adds the timing and the
 * threshold on both outcomes.
 */
#include "app/analysis/detect.h"

#include <cstdio>

#include <fmt/format.h>

#include "app/analysis/stage_clock.h"
#include "app/models/detector_slot.h"
#include "app/runtime/perf.h"
#include "app/analysis/analysis_context.h"
#include "app/runtime/settings_mirrors.h"

namespace quillo_tauri::server {

using quillo_core::inference::Detection;

namespace {

void detect(const AnalysisContext& state, const AcquiredFrame& frame, Detected& out) {
    // Runs outside the slot's lock, on a copy of the session pointer: the
    // workers' inferences overlap, and a reload cannot free the model under
    // a run.
    const auto session = state.detector_slot ? current_detector(*state.detector_slot) : nullptr;
    // Covers both a context without a slot and a slot without a loaded session.
    if (!session) {
        out.unavailable = "detector_not_loaded";
        return;
    }
    auto boxes = quillo_core::inference::run_rtdetr_sync(*session, frame.rgba, frame.width, frame.height);
    if (!boxes) {
        fmt::print(stderr, "[quillo] source detector: {}\n", boxes.error().to_string());
        out.unavailable = "detector_error";
        out.unavailable_detail = boxes.error().to_string();
        return;
    }
    out.boxes = std::move(*boxes);
}

}  // namespace

Detected detect_animals(const AnalysisContext& state, const AcquiredFrame& frame, std::string_view lr_id) {
    Detected out;
    auto detect_start = StageClock::now();
    detect(state, frame, out);
    // Times the whole helper, session lookup included, so a line is also logged when no detector
    // ran.
    out.infer_ms = stage_ms_since(detect_start);
    perf_log(*state.perf, fmt::format("stage=rtdetr infer_ms={:.1f} lr_id={}", out.infer_ms, lr_id));

    // Without settings mirrors the threshold falls back to 0.5, the default of the field.
    out.min_confidence = state.mirrors ? state.mirrors->rtdetr_min_confidence.get() : 0.5f;
    return out;
}

}  // namespace quillo_tauri::server
