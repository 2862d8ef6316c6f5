// The members of the server state that the image routes share.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/platform/launcher.h"
#include "app/images/thumb_cache.h"
#include "core/sources/dxo_cache.h"
#include "core/support/guarded.h"

namespace quillo_tauri::server::images {

struct ImagesState {
    // High-resolution JPEGs pushed by the Lightroom Classic plug-in.
    SharedHiresStore hires;
    // The catalog the plug-in last reported as open (path), when known.
    quillo_core::Guarded<std::optional<std::string>> open_catalog_path;
    // Reveals files in the file manager.
    std::shared_ptr<platform::Launcher> launcher = std::make_shared<platform::XdgLauncher>();
    // How long POST /thumbnail/{lr_id}/local-hires waits for a build.
    std::chrono::milliseconds build_bound{15'000};
    // DxO PhotoLab cache folders to search instead of the machine's own;
    // unset, the default roots are computed on every look-up.
    quillo_core::Guarded<std::optional<std::vector<quillo_core::dxo_cache::CacheRoot>>> dxo_roots;
};

}  // namespace quillo_tauri::server::images
