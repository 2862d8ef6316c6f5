// Opening a photo in DxO PhotoLab: POST /photo/open-in-photolab.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "app/http/router.h"
#include "app/platform/launcher.h"
#include "app/sources/sources_context.h"

namespace quillo_tauri::server {

// Tries the PhotoLab versions in turn (the sidecar's major first, then 5 to
// 15) and answers the application identifier that opened the photo, or none.
std::optional<std::string> open_in_photolab(platform::Launcher& launcher, const std::filesystem::path& photo,
                                            std::optional<std::uint32_t> major);

// The blocking part of the route: the photo's sidecar gives the major
// version to try first.
std::optional<std::string> open_photo_in_photolab(platform::Launcher& launcher, const std::filesystem::path& photo);

namespace source {
void register_photolab_routes(Router& router, const SourcesContext& state);
}

}  // namespace quillo_tauri::server
