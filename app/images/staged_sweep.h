// Staged cache files left behind by a process that died between writing
// and publishing: a thumbnail staged for replacement
// (".<key>.jpg.next-<pid>-<n>") or the temporary of an atomic write
// (".<key>.jpg.tmp-<pid>-<n>-<hex>"). Nothing ever reads them; only a
// sweep at launch removes them.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string_view>

#include "app/images/images_context.h"

namespace quillo_tauri {
class StartupSteps;
}

namespace quillo_tauri::server::images {

// True for a file name of either staging pattern around a ".jpg" name.
bool is_staged_cache_name(std::string_view name);

// Removes the staged files of other processes from the thumbnail, display
// and small-thumbnail folders under `thumbnails_dir` (files only, at the
// depth the cache lays them out, never following links); returns how many
// it removed. Staged files of this process are left to their writer.
std::size_t sweep_staged_cache_files(const std::filesystem::path& thumbnails_dir);

// Registers the sweep to run on the blocking pool once the state exists.
void register_images_startup_steps(StartupSteps& steps, const ImagesContext& state);

}  // namespace quillo_tauri::server::images
