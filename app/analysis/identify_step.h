// The identification stage of the ingest road, after the photo is stored:
// its boxes named by the species engine from the best frame the source can
// give. It runs outside the photo's transaction, so a stored photo stays
// stored whatever identification answers.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "app/analysis/detect.h"
#include "app/analysis/ingest_types.h"
#include "core/inference/detector.h"
#include "app/analysis/analysis_context.h"

namespace quillo_tauri::server {

// A frame a source can render larger for species identification.
struct ProvidedFrame {
    std::vector<std::uint8_t> rgba;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

// Called at most once, with the boxes at or above the detector threshold (in
// detector order); nothing means "use the acquisition frame".
using ClassifyFrameProvider =
    std::move_only_function<std::optional<ProvidedFrame>(const std::vector<quillo_core::inference::Detection>&)>;

// The frame species identification should use: the provider's, called once
// with the boxes at or above `min_confidence`, when it gives one; none means
// the acquisition frame. A provider that is not called is dropped.
std::optional<ProvidedFrame> choose_classify_frame(const std::vector<quillo_core::inference::Detection>& boxes,
                                                   float min_confidence, ClassifyFrameProvider& provider);

// Whether a species engine is loaded.
bool species_engine_loaded(const AnalysisContext& state);

// Names every stored box of the photo from this frame, records the change
// and refreshes the photo's geographic verdicts.
void identify_ingested_photo(const AnalysisContext& state, std::string_view lr_id, std::span<const std::uint8_t> rgba,
                             std::uint32_t width, std::uint32_t height, std::string_view acquisition_tag);

// The stage: when the photo has boxes, species identification is on and an
// engine is loaded, names its boxes from the provider's frame, else from the
// acquisition frame. The milliseconds it took (the checks included).
double identify_detected_photo(const AnalysisContext& state, std::string_view lr_id, const AcquiredFrame& frame,
                               const Detected& detected, std::string_view acquisition_tag,
                               ClassifyFrameProvider& classify_frame_provider);

}  // namespace quillo_tauri::server
