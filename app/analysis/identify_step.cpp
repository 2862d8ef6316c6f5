/*
 * Runs species identification in two halves around the storing of a photo. identify_before_store
 * decides whether it is wanted, picks the frame and may name the boxes; the caller stores the
 * photo, then hands the same SpeciesPass to identify_after_store, which follows up stored names or
 * names the stored boxes.
 */
#include "app/analysis/identify_step.h"

#include "app/analysis/stage_clock.h"
#include "app/classify/reclassify.h"
#include "app/models/species_slot.h"
#include "app/analysis/analysis_context.h"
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

SpeciesPass identify_before_store(const AnalysisContext& state, std::string_view lr_id, const AcquiredFrame& frame,
                                  const Detected& detected, bool seen_new,
                                  ClassifyFrameProvider& classify_frame_provider) {
    auto start = StageClock::now();
    SpeciesPass pass;
    // Without settings mirrors, identification counts as on.
    bool bioclip_on = state.mirrors ? state.mirrors->bioclip_enabled.get() : true;
    // Tests all boxes, even those below the threshold; a photo with only weak boxes is still
    // wanted, but uses the acquisition frame.
    pass.wanted = !detected.boxes.empty() && bioclip_on && species_engine_loaded(state);
    if (pass.wanted) {
        // Chosen even for a photo not seen new, because the second half reuses this frame.
        pass.chosen = choose_classify_frame(detected.boxes, detected.min_confidence, classify_frame_provider);
        // A photo that may have a row keeps the stored-box pass: its decided
        // boxes and earlier names decide which boxes are named.
        if (seen_new) {
            const auto& rgba = pass.chosen ? pass.chosen->rgba : frame.rgba;
            const auto width = pass.chosen ? pass.chosen->width : frame.width;
            const auto height = pass.chosen ? pass.chosen->height : frame.height;
            pass.names = identify_fresh_boxes(state, lr_id, rgba, width, height, detected.boxes);
        }
    }
    pass.ms = stage_ms_since(start);
    return pass;
}

double identify_after_store(const AnalysisContext& state, std::string_view lr_id, const AcquiredFrame& frame,
                            SpeciesPass& pass, const StoredFrame& stored, std::string_view acquisition_tag) {
    auto start = StageClock::now();
    // The stored result decides, not pass.names: names computed earlier may not have gone in with
    // the photo.
    if (stored.named)
        fresh_names_committed(state, lr_id, stored.emptied_independent);
    else if (pass.wanted && pass.chosen)
        identify_ingested_photo(state, lr_id, pass.chosen->rgba, pass.chosen->width, pass.chosen->height,
                                acquisition_tag);
    else if (pass.wanted)
        identify_ingested_photo(state, lr_id, frame.rgba, frame.width, frame.height, acquisition_tag);
    // The storing time in between is left out: 40 ms before and 15 ms after give 55.
    return pass.ms + stage_ms_since(start);
}

std::optional<ProvidedFrame> choose_classify_frame(const std::vector<Detection>& boxes, float min_confidence,
                                                   ClassifyFrameProvider& provider) {
    if (!provider) return std::nullopt;
    std::vector<Detection> passed;
    // The threshold is inclusive: at 0.5, a box of 0.5 passes and one of 0.49 does not.
    for (const auto& d : boxes)
        if (d.confidence >= min_confidence) passed.push_back(d);
    if (passed.empty()) return std::nullopt;
    // Moving it into a local frees the provider and its captures on return.
    auto call = std::move(provider);  // one shot
    return call(passed);
}

}  // namespace quillo_tauri::server
