// The models area's routes: POST /models/download starts the bulk download
// of the required models in the background and answers at once; GET
// /models/progress shows how the current or last download run went.
#pragma once

#include <memory>

#include "app/http/router.h"
#include "app/models/models_context.h"

namespace quillo_tauri::server {
struct ModelDownloads;
}

namespace quillo_tauri::server::models_routes {

// The bulk download, then the staged files put in place under the running
// classifier. Blocks for the whole run.
void run_models_download(const ModelsContext& state, ModelDownloads& downloads, bool force, bool insects,
                         bool coreml_allowed);

void register_routes(Router& router, const ModelsContext& state, std::shared_ptr<ModelDownloads> downloads);

}  // namespace quillo_tauri::server::models_routes
