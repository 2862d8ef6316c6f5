/*
 * Serves the interface's requests about the Photos library as JSON over HTTP. The route lambdas
 * run on the blocking pool because their work can wait on a prompt, a script or the disk; they
 * check what has to be checked first, then call a handler that builds the answer. Handlers report
 * failure inside the body, as "ok": false with an "error" text, instead of throwing.
 */
#include "app/photos/apple_routes.h"

#include <string>
#include <vector>

#include "app/batch/import_switches.h"
#include "app/images/images_state.h"
#include "app/http/extract.h"
#include "app/photos/apple_photos.h"
#include "app/photos/apple_scan.h"
#include "app/photos/photos_state.h"
#include "app/platform/launcher.h"
#include "app/runtime/blocking_pool.h"
#include "core/support/applog.h"

namespace quillo_tauri::server::apple_photos {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// How long the access prompt may wait for the user.
constexpr std::uint64_t kAlbumsAuthorizeWait_s = 120;

// Dumps the body itself to choose the error handler: album titles come from the user's library,
// and nlohmann's default handler throws on invalid UTF-8, where `replace` substitutes the bad
// bytes.
Response reply(const ordered_json& j) {
    Response r = Response::json(nullptr);
    r.body = j.dump(-1, ' ', false, json::error_handler_t::replace);
    return r;
}

ordered_json refusal(const char* code) { return ordered_json{{"ok", false}, {"error", code}}; }

}  // namespace

ordered_json node_json(const AlbumNode& node) {
    // Starts as an explicit array so that a node without children gives [] and not null.
    ordered_json children = ordered_json::array();
    for (const auto& child : node.children) children.push_back(node_json(child));
    return ordered_json{{"id", node.id},
                        {"title", node.title},
                        {"isFolder", node.is_folder},
                        {"count", node.count},
                        {"children", std::move(children)}};
}

ordered_json handle_apple_albums(PhotoKitAccess& access) {
    bool granted = false;
    try {
        // An exception while asking is treated like a refusal, so the listing below runs only
        // after a definite grant.
        granted = access.authorize(kAlbumsAuthorizeWait_s);
    } catch (...) {
        granted = false;
    }
    if (!granted) return refusal("apple_not_authorized");

    try {
        std::vector<std::string> ids;
        for (auto& a : access.enumerate_assets()) ids.push_back(std::move(a.local_id));
        const auto tree = access.enumerate_album_tree();
        const std::uint64_t total = access.image_asset_count();
        // No value means the count is unknown, and it is sent as null so that the interface can
        // tell it from 0, nothing to download.
        const auto cloud = apple_cloud_only(ids);

        ordered_json albums = ordered_json::array();
        for (const auto& node : tree) albums.push_back(node_json(node));
        return ordered_json{{"ok", true},
                            {"albums", std::move(albums)},
                            {"libraryTotal", total},
                            {"libraryToDownload", cloud ? ordered_json(cloud->size()) : ordered_json(nullptr)}};
    } catch (const std::exception& e) {
        quillo_core::applog::durable(std::string("apple albums: listing failed: ") + e.what());
    } catch (...) {
        quillo_core::applog::durable("apple albums: listing failed");
    }
    // Not an empty tree: the picker would show a library without albums.
    return refusal("apple_listing_failed");
}

ordered_json handle_apple_open_photos(platform::Launcher* launcher) {
    // Not waited for, and a failure to start it changes nothing for the user.
    if (launcher) (void)launcher->open_app("Photos");
    return ordered_json{{"ok", true}};
}

quillo_core::Result<RevealBody> decode_reveal_body(const json& body) {
    if (!body.is_object())
        return quillo_core::fail("invalid type: {}, expected a map", extract::detail::json_kind(body));
    RevealBody b;
    b.lr_id = TRY(extract::field<std::string>(body, "lr_id"));
    return b;
}

ordered_json handle_apple_reveal(const PhotosContext& ctx, const RevealBody& body) {
    const std::string asset = asset_id(body.lr_id);
    // An id such as "ap:ap:" strips down to nothing, and is refused before a script is built
    // around an empty identifier.
    if (asset.empty()) return refusal("empty lr_id");
    auto shown = reveal_in_photos(ctx, asset);
    // The library's own message goes to the interface, including the trimmed script output when
    // the script failed.
    if (!shown) return ordered_json{{"ok", false}, {"error", shown.error().to_string()}};
    return ordered_json{{"ok", true}};
}

void register_apple_routes(Router& router, const SourcesContext& state) {
    // The lambdas capture the context by value, since they run long after this function has
    // returned.
    router.get("/source/apple/albums", blocking_handler(*state.blocking, [state](Request&) {
        // Refused before anything asks the library, so no prompt shows.
        if (!import_on(state, SourceKindCode::apple)) return reply(forbidden_source(SourceKindCode::apple));
        return reply(handle_apple_albums(*state.photos->access));
    }));

    // Looks for the application on disk and starts it: off the I/O thread.
    router.post("/source/apple/open-photos", blocking_handler(*state.blocking, [state](Request&) {
        // Without an images state there is no launcher; the handler accepts null and still answers
        // ok.
        return reply(handle_apple_open_photos(state.images ? state.images->launcher.get() : nullptr));
    }));

    // The script is waited for: off the I/O threads.
    router.post("/source/apple/reveal", blocking_handler(*state.blocking, [state](Request& req) {
        // Decoded before the import switch is looked at, so a malformed body gets its decoding
        // error even while the source is switched off.
        auto body = extract::json_as<RevealBody>(req, decode_reveal_body);
        if (!body) return body.error().response();
        if (!import_on(state, SourceKindCode::apple)) return reply(forbidden_source(SourceKindCode::apple));
        return reply(handle_apple_reveal(PhotosContext(state), *body));
    }), RouteOptions().json());
}

}  // namespace quillo_tauri::server::apple_photos
