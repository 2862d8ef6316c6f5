// The rendition behind an image export: the photo drawn at a requested
// longer side from its best local source, built in a temporary folder that
// is gone again when the call returns, so nothing lands in the
// application's own caches.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/sources/dxo_cache.h"

namespace quillo_tauri::server {

// What the export handler read from the photo's row.
struct ExportPhotoFacts {
    std::optional<std::string> lr_path;
    std::optional<std::string> preview_path;
    std::optional<std::string> preview_orient;  // Lightroom orientation code
    std::optional<std::string> catalog_path;
    // Only for a photo whose analysed frame came from PhotoLab.
    std::optional<std::string> dxo_sig;
};

// The JPEG bytes and the longer side built; none when no source gave an
// image. A PhotoLab photo is drawn only from the rendering that was
// analysed: when that fails, no other source is tried. Blocking; never logs.
std::optional<std::pair<std::vector<std::uint8_t>, std::uint32_t>> render_export_image(
    const std::string& lr_id, const ExportPhotoFacts& photo,
    const std::vector<quillo_core::dxo_cache::CacheRoot>& roots, std::uint32_t longer_side);

}  // namespace quillo_tauri::server
