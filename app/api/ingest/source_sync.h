// A host asking the application to bring a source, or a photo's files, up
// to date by itself instead of pushing frames. Only a Lightroom Classic
// catalog can be synced so (through the plug-in while the catalog is open,
// or read directly); every other source is refused with the reason.
#pragma once

#include <string_view>
#include <utility>

#include "app/api/api_context.h"
#include "app/api/ingest/ingest_services.h"
#include "app/http/http.h"

namespace quillo_tauri::server::v1_ingest {

// (refused, code): "lightroom_plugin" and "lrcat_direct" allow; refusals
// are "folder_needs_user_activation", "vantor_owned", "lightroom_closed",
// "no_readable_previews" and "not_a_lightroom_catalog".
std::pair<bool, std::string_view> can_self_sync(const IngestServices& services, std::string_view kind,
                                                std::string_view catalog_name,
                                                const std::optional<std::string>& catalog_path);

// POST /sources/{id}/sync: 202 {id, queueId, scope, via} or 409 cannot_sync.
Response sync_source(const v1::ApiContext& ctx, const IngestServices& services, std::string_view source_id,
                     std::string_view raw_body);
// GET /photos/{id}/file-sync and POST /photos/{id}/send-metadata:
// {fileSync, photoId}.
Response file_sync(const v1::ApiContext& ctx, const IngestServices& services, std::string_view photo_id);
Response send_metadata(const v1::ApiContext& ctx, const IngestServices& services, std::string_view photo_id);

}  // namespace quillo_tauri::server::v1_ingest
