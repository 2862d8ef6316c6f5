// The routes of the independent files: POST /source/classify-drop sorts a
// drop into folders, Lightroom catalogs and single files; POST
// /source/independent/add queues the files and tells which are already
// held; GET /source/independent/last-drop tells what the newest drop
// stored; POST /source/independent/remove-photo removes one dropped photo
// with its boxes and cached pictures. Every answer is a 200 JSON object.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/support/error.h"
#include "app/sources/sources_context.h"

namespace quillo_tauri::server::source {

struct IndependentAddBody {
    std::vector<std::string> paths;
};
quillo_core::Result<IndependentAddBody> decode_independent_add_body(const nlohmann::json& body);

struct RemovePhotoBody {
    std::string lr_id;
};
quillo_core::Result<RemovePhotoBody> decode_remove_photo_body(const nlohmann::json& body);

// {"ok": true, "folders", "catalogs", "files"}: each trimmed, non-empty
// path in the order given; a folder (links followed) is a folder, a name
// ending in ".lrcat" (any letter case) a catalog, anything else a file.
nlohmann::json classify_drop(const IndependentAddBody& body);

// Queues an independent-files batch with the usable (trimmed, non-empty)
// paths. Blocking: reads the disk and the held identifiers.
nlohmann::json independent_add(const SourcesContext& state, const IndependentAddBody& body);

// What the newest drop session holds. Blocking.
nlohmann::json independent_last_drop(const SourcesContext& state);

// Removes one photo of the independent files; a photo of another source is
// refused with "not_an_independent_photo". Blocking.
nlohmann::json independent_remove_photo(const SourcesContext& state, const RemovePhotoBody& body);

}  // namespace quillo_tauri::server::source
