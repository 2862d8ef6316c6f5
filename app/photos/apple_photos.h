// Edits of the Photos library: species albums, and keywords through the
// keyword queue.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/photos/keyword_queue.h"
#include "app/photos/photos_context.h"
#include "core/support/error.h"

namespace quillo_tauri::server::apple_photos {

// The Photos asset identifier of a photo: its `lr_id` without the "ap:"
// prefix (every leading one); an id without it is the asset id whole.
std::string asset_id(std::string_view lr_id);

// Queues the keyword edit of one asset for the next batch; `report`, when
// given, learns whether that batch was applied.
void enqueue_keywords(const PhotosContext& ctx, std::string asset, std::vector<std::string> add,
                      std::vector<std::string> remove, KeywordsReport report = {});

// Files the asset into the named species albums (created when missing), in
// one change request.
quillo_core::Result<> add_to_species_albums(const PhotosContext& ctx, const std::string& asset,
                                            std::span<const std::string> albums);
// Takes the asset out of the named species albums, in one change request.
quillo_core::Result<> remove_from_species_albums(const PhotosContext& ctx, const std::string& asset,
                                                 std::span<const std::string> albums);

}  // namespace quillo_tauri::server::apple_photos
