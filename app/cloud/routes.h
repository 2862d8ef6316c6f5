// The Lightroom cloud source's routes.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "app/cloud/cloud_state.h"
#include "app/http/router.h"
#include "core/support/error.h"

namespace quillo_tauri::server::lrcloud_source {

// POST /debug/lrcloud/album-probe: reserved to development builds, so it
// answers at once and touches nothing.
struct AlbumProbeBody {
    std::optional<std::string> lr_id;
};
quillo_core::Result<AlbumProbeBody> decode_album_probe_body(const nlohmann::json& body);
nlohmann::json handle_album_probe(const AlbumProbeBody& body);
// POST /debug/lrcloud/album-probe/cleanup: reserved to development builds too.
nlohmann::json handle_album_probe_cleanup();

// POST /lrcloud/connect answers from a thread of its own once the sign-in
// ends, so its wait for the browser holds no thread of the server's pools.
void register_routes(Router& router, const CloudContext& state);

}  // namespace quillo_tauri::server::lrcloud_source
