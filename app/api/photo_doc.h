// The photo document: the one JSON description of a photo the external API
// gives outside applications (where it lives, its revision, place and
// analysed frame, its render stamps and outside references, the analysis
// summary and every visible box with its taxa and candidates). Built fresh
// from the database on each call; every object lists its members in
// ascending byte order of their keys.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/api/api_context.h"
#include "core/store/photo_docs.h"

namespace quillo_tauri::server::v1 {

using quillo_core::store::DetRow;
using quillo_core::store::ImageRow;
using quillo_core::store::image_row;

// The document of photo `lr_id`, none when its row cannot be read. Blocking:
// it takes readers, the taxonomy and the model slots, so it runs on the
// blocking pool. `install_id` is the caller's, read once per request.
std::optional<nlohmann::json> photo_doc(const ApiContext& ctx, std::string_view lr_id, std::string_view install_id);
// The documents of many photos, in the order of `lr_ids`, from one query
// per table: what a page or an id list of the listing serves.
std::vector<std::optional<nlohmann::json>> photo_docs(const ApiContext& ctx, std::span<const std::string> lr_ids,
                                                      std::string_view install_id);

}  // namespace quillo_tauri::server::v1
