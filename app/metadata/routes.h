// The photo metadata routes: which sidecars a photo has, where its file
// writes go, and its saved location.
//
//   GET /photo-sidecars?id=…        {"dop", "dxoFrame", "dxoPending", "xmp"}
//   GET /images/{lr_id}/file-sync   {"auto", "available", "consent", "pending", "target"}
//   GET /images/{lr_id}/location    {"location", "ok", "place"}
//   POST /image-metadata            the plug-in's metadata sync of a catalog's photos
//   POST /settings/sync/fields      the write-back templates (sync_settings.h)
//   POST /sync/preview              what the templates give for sent facts
#pragma once

#include <string_view>

#include <nlohmann/json.hpp>

#include "app/http/router.h"
#include "app/metadata/metadata_context.h"

namespace quillo_tauri::server::metadata_routes {

// 400 without an id, 404 for an unknown photo.
Response handle_photo_sidecars(const MetadataContext& ctx, const QueryMap& query);
// Where the photo's writes go, whether one waits for a missing file,
// whether writing happens on validation, and which consent is missing.
nlohmann::json handle_file_sync_status(const MetadataContext& ctx, std::string_view lr_id);
// 404 for an unknown photo.
Response handle_image_location(const MetadataContext& ctx, std::string_view lr_id);

void register_routes(Router& router, const MetadataContext& ctx);

}  // namespace quillo_tauri::server::metadata_routes
