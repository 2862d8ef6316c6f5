// Staged cache files left behind by a process that died between writing
// and publishing: a thumbnail staged for replacement
// (".<key>.jpg.next-<pid>-<n>") or the temporary of an atomic write
// (".<key>.jpg.tmp-<pid>-<n>-<hex>"). Nothing ever reads them; only a
// sweep at launch removes them.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <string_view>

#include "app/images/images_context.h"

namespace quillo_tauri {
class StartupSteps;
}

namespace quillo_tauri::server::images {

// True for a file name of either staging pattern around a ".jpg" name.
bool is_staged_cache_name(std::string_view name);

// Whether a committed photo row names a cache file as its thumbnail.
using StoredThumbnail = std::function<bool(const std::filesystem::path&)>;

// Removes the staged files of other processes from the thumbnail, display
// and small-thumbnail folders under `thumbnails_dir` (files only, at the
// depth the cache lays them out, never following links); returns how many
// it removed. Staged files of this process are left to their writer.
//
// A new photo's thumbnail is staged until its row commits and takes its
// name just after: a process killed between the two leaves a stored photo
// without its thumbnail. With `stored`, a staged replacement whose final
// name is missing while a stored photo names it takes that name instead of
// being removed (counted in `published`).
std::size_t sweep_staged_cache_files(const std::filesystem::path& thumbnails_dir, const StoredThumbnail& stored = {},
                                     std::size_t* published = nullptr);

// The sweep's question, asked of the database.
StoredThumbnail stored_thumbnail_in(std::shared_ptr<quillo_core::db::ReadPool> read_pool);

// Registers the sweep to run on the blocking pool once the state exists.
void register_images_startup_steps(StartupSteps& steps, const ImagesContext& state);

}  // namespace quillo_tauri::server::images
