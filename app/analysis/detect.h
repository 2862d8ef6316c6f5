// The detector stage of the ingest road: the animal detector over the whole
// frame. The scan workers' inferences run at once, each on its share of the
// cores (the slot sizes the session's threads for them).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/analysis/ingest_types.h"
#include "core/inference/detector.h"
#include "app/analysis/analysis_context.h"

namespace quillo_tauri::server {

// What the detector found in one frame.
struct Detected {
    // Every box the detector returned, in its order.
    std::vector<quillo_core::inference::Detection> boxes;
    // Set when there was no detector to ask ("detector_not_loaded") or its
    // run failed ("detector_error"): the empty `boxes` then say nothing
    // about the photo, which must not be stored as analysed.
    std::optional<std::string> unavailable;
    std::optional<std::string> unavailable_detail;
    double infer_ms = 0;
    // The detector threshold when the boxes were found: the boxes at or
    // above it are the ones a source may render larger for identification.
    float min_confidence = 0.5f;
};

// Runs the detector over the frame and writes its timing line.
Detected detect_animals(const AnalysisContext& state, const AcquiredFrame& frame, std::string_view lr_id);

}  // namespace quillo_tauri::server
