// The quality stage of the ingest road: a quick aesthetics score for every
// detected box, from the frame already in memory, so the box is stored with
// its score in the photo's transaction and needs no second decode later.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "app/analysis/ingest_types.h"
#include "app/runtime/perf.h"
#include "core/inference/detector.h"
#include "core/quality/aesthetics.h"

namespace quillo_tauri::server {

using BoxScores = std::vector<std::optional<quillo_core::aesthetics::AestheticsScore>>;

// One score per box, in the boxes' order (none for a box that cannot be
// scored); writes the timing line to `perf` when there is a box.
BoxScores score_boxes(PerfStore& perf, const AcquiredFrame& frame,
                      const std::vector<quillo_core::inference::Detection>& boxes, std::string_view lr_id);

}  // namespace quillo_tauri::server
