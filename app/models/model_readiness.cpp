/*
 * Reads both slots' pointers at the moment of the heartbeat and reports each as ready when its
 * pointer is not null.
 */
#include "app/models/model_readiness.h"

#include "app/models/detector_slot.h"
#include "app/models/species_slot.h"

namespace quillo_tauri::server {

void add_heartbeat_models(const ModelsContext& state, nlohmann::json& out) {
    out["modelReady"] = current_detector(*state.detector_slot) != nullptr;
    out["bioclipReady"] = current_engine(*state.species) != nullptr;
}

}  // namespace quillo_tauri::server
