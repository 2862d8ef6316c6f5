// The high-resolution display image of a Lightroom cloud photo: its largest
// rendition, stored as the photo's display image.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "app/cloud/cloud_state.h"
#include "app/images/display.h"

namespace quillo_tauri::server::lrcloud_source {

// The "2048" rendition (the "1280" one when the asset has none) staged as
// the display image of `lr_id` under `thumbnails_dir`; none when the photo
// is no cloud photo, its catalog is unknown, the download fails (a lost
// sign-in also marks the source disconnected) or the image cannot be made.
std::optional<images::LocalDisplay> build_display(const CloudContext& state, const std::filesystem::path& thumbnails_dir,
                                                  const std::string& lr_id);

}  // namespace quillo_tauri::server::lrcloud_source
