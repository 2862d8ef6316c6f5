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

std::vector<Detection> detect(const AnalysisContext& state, const AcquiredFrame& frame) {
    if (!state.detector_slot) return {};
    // Runs outside the slot's lock, on a copy of the session pointer: the
    // workers' inferences overlap, and a reload cannot free the model under
    // a run.
    const auto session = current_detector(*state.detector_slot);
    if (!session) return {};
    auto boxes = quillo_core::inference::run_rtdetr_sync(*session, frame.rgba, frame.width, frame.height);
    if (!boxes) {
        fmt::print(stderr, "[quillo] source detector: {}\n", boxes.error().to_string());
        return {};
    }
    return std::move(*boxes);
}

}  // namespace

Detected detect_animals(const AnalysisContext& state, const AcquiredFrame& frame, std::string_view lr_id) {
    Detected out;
    auto detect_start = StageClock::now();
    out.boxes = detect(state, frame);
    out.infer_ms = stage_ms_since(detect_start);
    perf_log(*state.perf, fmt::format("stage=rtdetr infer_ms={:.1f} lr_id={}", out.infer_ms, lr_id));

    out.min_confidence = state.mirrors ? state.mirrors->rtdetr_min_confidence.get() : 0.5f;
    return out;
}

}  // namespace quillo_tauri::server
