// The routes of a photo's file write-back state.
#pragma once

#include <string_view>

#include <nlohmann/json.hpp>

#include "app/http/router.h"
#include "app/metadata/metadata_context.h"

namespace quillo_tauri::server::metadata {

// Where the photo's metadata would be written and whether a write waits:
// {"auto", "available", "consent", "pending", "target"}. "auto" is true for
// a Lightroom Classic photo (its plug-in writes), else the automatic
// keyword-writing switch; "consent" names the missing JPEG or PSD consent,
// null when none is missing. Never fails: an unknown photo gets what the
// three look-ups answer for it.
nlohmann::json handle_file_sync_status(const MetadataContext& ctx, std::string_view lr_id);

// GET /images/{lr_id}/file-sync and POST /image-metadata.
void register_routes(Router& router, const MetadataContext& ctx);

}  // namespace quillo_tauri::server::metadata
