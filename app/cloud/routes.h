// The Lightroom cloud source's routes.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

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

void register_routes(Router& router);

}  // namespace quillo_tauri::server::lrcloud_source
