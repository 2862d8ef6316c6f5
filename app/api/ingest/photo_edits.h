// What an outside host may change of a photo without sending a frame: its
// place, rating, colour label and capture time as the host's catalogue
// knows them, and the removal of a photo the sibling application owns.
// Neither touches the photo's files.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/api/api_context.h"
#include "app/api/ingest/ingest_services.h"
#include "app/http/http.h"
#include "core/support/error.h"

namespace quillo_tauri::server::v1_ingest {

// A member that may be absent (outer none: leave the stored value alone)
// or null (inner none: clear it).
template <class T>
using Patched = std::optional<std::optional<T>>;

struct MetadataPatch {
    Patched<double> lat;
    Patched<double> lon;
    bool manual = false;  // null refused
    Patched<std::int32_t> rating;
    Patched<std::string> color_label;
    std::optional<std::string> captured_at;  // null reads as absent
};

// The body as the framework's reader gives it; the error is its type error.
quillo_core::Result<MetadataPatch> decode_metadata_patch(const nlohmann::json& body);

// PATCH /photos/{id}/metadata: {"applied": [...], "photoId"}.
Response patch_metadata(const v1::ApiContext& ctx, std::string_view photo_id, const MetadataPatch& patch);

// DELETE /photos/{id}: only a "vt:" photo; its row, boxes, journal entry,
// render stamps and references go in one transaction or not at all.
Response delete_photo(const v1::ApiContext& ctx, const IngestServices& services, std::string_view photo_id);

}  // namespace quillo_tauri::server::v1_ingest
