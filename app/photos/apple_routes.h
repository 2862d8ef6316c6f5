// The Photos source's routes for the interface: the album picker's tree with
// the library's two totals, bringing the Photos application forward, and
// showing one photo in it.
#pragma once

#include <nlohmann/json.hpp>

#include "app/http/router.h"
#include "app/photos/apple_library.h"
#include "app/photos/photos_context.h"
#include "app/sources/sources_context.h"
#include "core/support/error.h"

namespace quillo_tauri::platform {
class Launcher;
}

namespace quillo_tauri::server::apple_photos {

// {"id", "title", "isFolder", "count", "children"}, children converted alike.
nlohmann::ordered_json node_json(const AlbumNode& node);

// The album listing of GET /source/apple/albums once the import switch
// allowed it: asks for access (waiting up to two minutes for the prompt's
// answer), then lists. Blocking. A listing that fails answers
// "apple_listing_failed": an empty tree would read as an empty library.
nlohmann::ordered_json handle_apple_albums(PhotoKitAccess& access);

// POST /source/apple/open-photos: asks the launcher to bring Photos forward
// without waiting; whether it could is not reported.
nlohmann::ordered_json handle_apple_open_photos(platform::Launcher* launcher);

// POST /source/apple/reveal: {"lr_id": text}.
struct RevealBody {
    std::string lr_id;
};
quillo_core::Result<RevealBody> decode_reveal_body(const nlohmann::json& body);
// Once the import switch allowed it: shows the photo in Photos, blocking
// until the script ends ("empty lr_id" when only prefixes were given).
nlohmann::ordered_json handle_apple_reveal(const PhotosContext& ctx, const RevealBody& body);

void register_apple_routes(Router& router, const SourcesContext& state);

}  // namespace quillo_tauri::server::apple_photos
