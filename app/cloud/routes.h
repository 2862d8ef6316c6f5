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
// POST /source/lrcloud/reveal: opens a cloud photo in the web application.
struct RevealBody {
    std::string lr_id;
};
quillo_core::Result<RevealBody> decode_reveal_body(const nlohmann::json& body);
// The web application's address of an asset; both ids are escaped as path
// segments, so no id changes the address's host or shape.
std::string web_photo_url(std::string_view web_base, std::string_view catalog_id, std::string_view asset_id);
nlohmann::json handle_reveal(const CloudContext& state, const RevealBody& body);

// POST /debug/lrcloud/album-probe/cleanup: reserved to development builds too.
nlohmann::json handle_album_probe_cleanup();

// POST /lrcloud/connect answers from a thread of its own once the sign-in
// ends, so its wait for the browser holds no thread of the server's pools.
void register_routes(Router& router, const CloudContext& state);

}  // namespace quillo_tauri::server::lrcloud_source
