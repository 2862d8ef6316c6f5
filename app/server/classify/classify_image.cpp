/*
 * Tells whether the detector and the species engine can be used now, and reduces a classification
 * outcome to written or not. Both availability checks describe the moment of the call, so the
 * answer can be out of date by the time the caller acts on it.
 */
#include "app/server/classify/classify_image.h"

#include "app/server/classify/bounded.h"
#include "app/server/models/detector_slot.h"
#include "app/server/models/species_slot.h"
#include "app/server/state.h"

namespace quillo_tauri::server {

bool detector_available(const ServerState& state) {
    if (!state.detector_slot) return false;
    // load_detector_into assigns `session` under this same lock, so the pointer is not read in the
    // middle of a replacement.
    std::lock_guard lock(state.detector_slot->mu);
    return state.detector_slot->session != nullptr;
}

bool species_id_available(const ServerState& state) {
    if (!state.mirrors->bioclip_enabled.get()) return false;
    auto& breaker = classify_breaker();
    // An open breaker blocks identification unless it is recovering; open with recovering set goes
    // on to the engine check.
    if (breaker.open.load() && !breaker.recovering.load()) return false;
    return state.species && current_engine(*state.species) != nullptr;
}

ClassifyOutcome classify_image_rgba_outcome(const ServerState&, std::string_view, std::span<const std::uint8_t>,
                                            std::uint32_t, std::uint32_t, std::optional<float>, double,
                                            std::optional<std::string_view>) {
    return ClassifyOutcome::not_run;
}

// Every outcome but `written` gives false, `not_run` included; a caller that must tell them apart
// needs classify_image_rgba_outcome.
bool classify_image_rgba(const ServerState& state, std::string_view lr_id, std::span<const std::uint8_t> pixels,
                         std::uint32_t width, std::uint32_t height, std::optional<float> min_confidence,
                         double decode_ms, std::optional<std::string_view> prep_label) {
    return classify_image_rgba_outcome(state, lr_id, pixels, width, height, min_confidence, decode_ms, prep_label) ==
           ClassifyOutcome::written;
}

quillo_core::Result<> keep_embeddings(const ServerState&, quillo_core::db::Connection&,
                                      std::span<const CandidateWrite>, std::span<const CropEmbedding>) {
    return {};
}

}  // namespace quillo_tauri::server
