// GET /models/status and GET /packs: whether the models identification
// needs are installed, what is left to fetch, and which resource packs are
// there. Both only read.
#pragma once

#include <functional>

#include "app/http/router.h"
#include "app/models/models_context.h"
#include "core/models/manifest.h"

namespace quillo_tauri::server::model_status {

// The manifest in force for the status: the last one fetched from the model
// download endpoint while it is fresh, else a new fetch or the compiled-in one.
using ManifestSource = std::function<quillo_core::models::ModelManifest()>;

void register_routes(Router& router, const ModelsContext& state, ManifestSource status_manifest);

}  // namespace quillo_tauri::server::model_status
