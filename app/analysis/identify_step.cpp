#include "app/analysis/identify_step.h"

#include "app/classify/reclassify.h"
#include "app/models/species_slot.h"
#include "app/runtime/state.h"

namespace quillo_tauri::server {

bool species_engine_loaded(const ServerState& state) {
    return state.species && current_engine(*state.species) != nullptr;
}

void identify_ingested_photo(const ServerState& state, std::string_view lr_id, std::span<const std::uint8_t> rgba,
                             std::uint32_t width, std::uint32_t height, std::string_view acquisition_tag) {
    reclassify_image_from_rgba(state, lr_id, rgba, width, height, std::nullopt, 0.0, acquisition_tag);
}

}  // namespace quillo_tauri::server
