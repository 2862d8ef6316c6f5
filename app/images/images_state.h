// The members of the server state that the image routes share.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/images/display.h"
#include "app/platform/launcher.h"
#include "app/images/thumb_cache.h"
#include "core/sources/dxo_cache.h"
#include "core/support/guarded.h"

namespace quillo_tauri::server::images {

struct ImagesState {
    // High-resolution JPEGs pushed by the Lightroom Classic plug-in.
    SharedHiresStore hires;
    // Reveals files in the file manager.
    std::shared_ptr<platform::Launcher> launcher = std::make_shared<platform::XdgLauncher>();
    // How long POST /thumbnail/{lr_id}/local-hires waits for a build.
    std::chrono::milliseconds build_bound{15'000};
    // DxO PhotoLab cache folders to search instead of the machine's own;
    // unset, the default roots are computed on every look-up.
    quillo_core::Guarded<std::optional<std::vector<quillo_core::dxo_cache::CacheRoot>>> dxo_roots;
    // Told of every high-resolution image the plug-in delivers, so the
    // thumbnail recalculation waiting for it can count it (set by the
    // composition root: the recalculation belongs to the batch area).
    quillo_core::Guarded<std::function<void(const std::string& lr_id)>> on_hires_delivered;
    // Builds the display image of a Lightroom cloud photo ("lc:" ids) from
    // its rendition (set by the composition root: the cloud source lives in
    // its own area); unset, such photos have no high-resolution image.
    quillo_core::Guarded<std::function<std::optional<LocalDisplay>(const std::string& lr_id)>> lrcloud_display;
};

}  // namespace quillo_tauri::server::images
