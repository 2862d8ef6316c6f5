// The advanced focus module on the interface's side: its state (GET
// /models/focus-advanced) and its install (POST /models/focus-advanced),
// which downloads the eye detector and the subject mask through the model
// download runner, loads the engine and switches the module on.
#pragma once

#include <memory>

#include <nlohmann/json.hpp>

#include "app/http/router.h"
#include "app/quality/quality_context.h"

namespace quillo_tauri::server {

struct ModelDownloads;

nlohmann::json focus_advanced_status(const QualityContext& state, const ModelDownloads& downloads);
Response install_focus_advanced(const QualityContext& state, ModelDownloads& downloads);

namespace quality_routes {
void register_routes(Router& router, const QualityContext& state, std::shared_ptr<ModelDownloads> downloads);
}

}  // namespace quillo_tauri::server
