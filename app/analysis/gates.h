// The gates at the head of the ingest road: a frame that cannot or should
// not be analysed stops here, before the detector spends time on it and
// before anything of it is stored.
#pragma once

#include <cstdint>
#include <string_view>

#include "app/analysis/ingest_types.h"
#include "app/analysis/analysis_context.h"

namespace quillo_tauri::server {

// Whether the frame goes on down the road. A frame whose buffer is shorter
// than its size ("bad_frame"), a frame whose longer side is under
// `min_size` while the setting `skip_small_images` is on ("too_small"), and
// a uniform frame of a RAW file (`ext`) whose preview could not be rendered
// ("blank_frame") are recorded in the skip log under `skip_path` and stop.
bool frame_passes_gates(const AnalysisContext& state, std::string_view catalog, std::string_view lr_id,
                        const AcquiredFrame& frame, std::string_view ext, std::uint32_t min_size,
                        std::string_view skip_path);

}  // namespace quillo_tauri::server
