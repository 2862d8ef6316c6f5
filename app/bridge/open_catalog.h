// Making a catalog the one open in Lightroom Classic before work that only
// the plug-in can do on it.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "app/batch/batch_context.h"
#include "app/http/router.h"
#include "core/support/error.h"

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
// The route's way into the procedure.
nlohmann::json open_catalog_path(const BatchContext& state, const std::string& path,
                                 const OpenCatalogWait& wait = {});

// The body of POST /catalog/open: a catalog by its name or by its file.
struct CatalogOpenBody {
    std::optional<std::string> name;
    std::optional<std::string> path;
};
quillo_core::Result<CatalogOpenBody> decode_catalog_open_body(const nlohmann::json& body);

// POST /catalog/open: resolves the body to a catalog file (a path given wins
// over a name) and opens it; every outcome is a 200 answer. Blocking.
nlohmann::json handle_catalog_open(const BatchContext& state, const CatalogOpenBody& body,
                                   const OpenCatalogWait& wait = {});

void register_catalog_open_route(Router& router, const BatchContext& state);

}  // namespace quillo_tauri::server
