// The identification stage of the ingest road: a photo's boxes named by the
// species engine from the best frame the source can give. For a photo no row
// held when its ingest began, they are named before it is stored, and the
// result goes into the photo's own transaction; otherwise (or when that
// photo turned out stored meanwhile) the stored boxes are named after the
// photo's transaction, so a stored photo stays stored whatever
// identification answers.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "app/analysis/detect.h"
#include "app/analysis/ingest_types.h"
#include "app/analysis/persist_frame.h"
#include "app/classify/classify_image.h"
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

// What the stage learnt before the photo was stored.
struct SpeciesPass {
    // The photo has boxes, identification is on and an engine is loaded.
    bool wanted = false;
    // The provider's frame, when it gave one; else the acquisition frame is used.
    std::optional<ProvidedFrame> chosen;
    // The boxes named from that frame, to be stored with them.
    std::optional<FreshNames> names;
    double ms = 0;
};

// Before the photo is stored: when identification is wanted, picks the
// frame and, for a photo seen new, names its boxes.
SpeciesPass identify_before_store(const AnalysisContext& state, std::string_view lr_id, const AcquiredFrame& frame,
                                  const Detected& detected, bool seen_new,
                                  ClassifyFrameProvider& classify_frame_provider);

// Once the photo is stored: a result stored with it is followed up (skip of
// an emptied independent file, geographic verdicts); otherwise, when
// identification is wanted, the stored boxes are named from the chosen
// frame. The milliseconds the whole stage took, its first half included.
double identify_after_store(const AnalysisContext& state, std::string_view lr_id, const AcquiredFrame& frame,
                            SpeciesPass& pass, const StoredFrame& stored, std::string_view acquisition_tag);

}  // namespace quillo_tauri::server
