#include "app/analysis/identify_step.h"

#include "app/analysis/stage_clock.h"
#include "app/classify/reclassify.h"
#include "app/models/species_slot.h"
#include "app/analysis/analysis_context.h"
#include "app/runtime/settings_mirrors.h"
#include "app/runtime/settings_mirrors.h"

namespace quillo_tauri::server {

using quillo_core::inference::Detection;

bool species_engine_loaded(const AnalysisContext& state) {
    return state.species && current_engine(*state.species) != nullptr;
}

void identify_ingested_photo(const AnalysisContext& state, std::string_view lr_id, std::span<const std::uint8_t> rgba,
                             std::uint32_t width, std::uint32_t height, std::string_view acquisition_tag) {
    reclassify_image_from_rgba(state, lr_id, rgba, width, height, std::nullopt, 0.0, acquisition_tag);
}

double identify_detected_photo(const AnalysisContext& state, std::string_view lr_id, const AcquiredFrame& frame,
                               const Detected& detected, std::string_view acquisition_tag,
                               ClassifyFrameProvider& classify_frame_provider) {
    auto identify_start = StageClock::now();
    bool bioclip_on = state.mirrors ? state.mirrors->bioclip_enabled.get() : true;
    if (!detected.boxes.empty() && bioclip_on && species_engine_loaded(state)) {
        auto chosen = choose_classify_frame(detected.boxes, detected.min_confidence, classify_frame_provider);
        if (chosen)
            identify_ingested_photo(state, lr_id, chosen->rgba, chosen->width, chosen->height, acquisition_tag);
        else
            identify_ingested_photo(state, lr_id, frame.rgba, frame.width, frame.height, acquisition_tag);
    }
    return stage_ms_since(identify_start);
}

std::optional<ProvidedFrame> choose_classify_frame(const std::vector<Detection>& boxes, float min_confidence,
                                                   ClassifyFrameProvider& provider) {
    if (!provider) return std::nullopt;
    std::vector<Detection> passed;
    for (const auto& d : boxes)
        if (d.confidence >= min_confidence) passed.push_back(d);
    if (passed.empty()) return std::nullopt;
    auto call = std::move(provider);  // one shot
    return call(passed);
}

}  // namespace quillo_tauri::server
