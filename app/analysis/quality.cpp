/*
 * Scores the detected boxes one after another against the frame's pixels and logs a single timing
 * for the whole set.
 */
#include "app/analysis/quality.h"

#include <fmt/format.h>

#include "app/analysis/stage_clock.h"
#include "app/runtime/perf.h"

namespace quillo_tauri::server {

BoxScores score_boxes(PerfStore& perf, const AcquiredFrame& frame,
                      const std::vector<quillo_core::inference::Detection>& boxes, std::string_view lr_id) {
    auto focus_start = StageClock::now();
    BoxScores scores;
    scores.reserve(boxes.size());
    // Detections hold corners while the scorer takes a width and height: x1=10, x2=50 gives 40. An
    // empty result is still appended, so scores[i] belongs to boxes[i].
    for (const auto& d : boxes)
        scores.emplace_back(quillo_core::aesthetics::score_detection(frame.rgba, frame.width, frame.height, d.x1, d.y1,
                                                                     d.x2 - d.x1, d.y2 - d.y1, d.confidence));
    if (!boxes.empty())
        perf_log(perf, fmt::format("stage=focus_simple ms={:.1f} lr_id={}", stage_ms_since(focus_start), lr_id));
    return scores;
}

}  // namespace quillo_tauri::server
