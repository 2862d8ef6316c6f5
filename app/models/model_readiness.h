// Whether the animal detector and the species identifier are loaded, as the
// heartbeat tells the interface.
#pragma once

#include <nlohmann/json.hpp>

#include "app/models/models_context.h"

namespace quillo_tauri::server {

// Adds "modelReady" (a detector is loaded) and "bioclipReady" (a species
// identifier is loaded) to a heartbeat answer. Each slot's lock is held only
// to copy its pointer: loads happen outside it.
void add_heartbeat_models(const ModelsContext& state, nlohmann::json& out);

}  // namespace quillo_tauri::server
