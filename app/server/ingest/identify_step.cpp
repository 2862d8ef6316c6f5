#include "app/server/ingest/identify_step.h"

#include "app/server/models/species_slot.h"
#include "app/server/state.h"

namespace quillo_tauri::server {

bool species_engine_loaded(const ServerState& state) {
    return state.species && current_engine(*state.species) != nullptr;
}

void identify_ingested_photo(const ServerState& state, std::string_view lr_id, std::span<const std::uint8_t> rgba,
                             std::uint32_t width, std::uint32_t height, std::string_view acquisition_tag) {
    // The classification service's per-photo entry point is not in this
    // tree yet; until it is, stored boxes wait for the next identification
    // pass with empty candidates.
    (void)state, (void)lr_id, (void)rgba, (void)width, (void)height, (void)acquisition_tag;
}

}  // namespace quillo_tauri::server
