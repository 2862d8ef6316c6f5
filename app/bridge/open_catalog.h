// Making a catalog the one open in Lightroom Classic before work that only
// the plug-in can do on it.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "app/batch/batch_context.h"

namespace quillo_tauri::server {

// The wait for a running Lightroom Classic to name its catalog: at most
// `checks` sleeps of `interval` (tests shorten it; `sleep` is the pause).
struct OpenCatalogWait {
    int checks = 40;
    std::chrono::milliseconds interval{300};
    std::function<void(std::chrono::milliseconds)> sleep;
};

// Refuses a path that is no existing catalog file ("not_a_catalog"), does
// nothing when the plug-in is connected on that catalog ("already_open"),
// and otherwise asks the launcher to open it: {"ok": true, "path"} or
// {"ok": false, "error": "lr_launch_failed", "detail", "path"}. When
// Lightroom Classic runs without a fresh heartbeat, it first waits to
// learn which catalog it has open. Blocking.
nlohmann::json open_catalog_path_as(const BatchContext& state, const std::string& path,
                                    const OpenCatalogWait& wait = {});

}  // namespace quillo_tauri::server
