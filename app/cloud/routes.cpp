/*
 * Binds the Lightroom cloud HTTP routes to their handlers and implements the reveal and
 * album-probe ones here. For the two routes with a typed body, a decoder turns the JSON into a
 * struct or an error, and the handler then builds the JSON reply. Reveal looks up the photo's
 * catalog in the database, builds its web address and asks the launcher to open it. Refusals by
 * the reveal and probe handlers are ordinary JSON replies with "ok" false and an error word.
 */
#include "app/cloud/routes.h"

#include <thread>

#include "app/cloud/albums.h"
#include "app/http/extract.h"
#include "app/images/images_state.h"
#include "app/platform/launcher.h"
#include "core/cloud/wire.h"
#include "core/support/applog.h"

namespace quillo_tauri::server::lrcloud_source {

namespace ex = extract;

// A missing lr_id is accepted here, unlike in decode_reveal_body; a body that is not an object is
// refused with its JSON kind named.
quillo_core::Result<AlbumProbeBody> decode_album_probe_body(const nlohmann::json& body) {
    if (!body.is_object()) return quillo_core::fail("invalid type: {}, expected a map", ex::detail::json_kind(body));
    AlbumProbeBody b;
    b.lr_id = TRY(ex::optional_field<std::string>(body, "lr_id"));
    return b;
}

nlohmann::json handle_album_probe(const AlbumProbeBody& /*body*/) {
    return nlohmann::json{{"error", "debug_only"}, {"ok", false}};
}

// TRY hands a failure to read lr_id straight back to the caller, so handle_reveal runs only with a
// decoded string, which may still lack the "lc:" prefix.
quillo_core::Result<RevealBody> decode_reveal_body(const nlohmann::json& body) {
    if (!body.is_object()) return quillo_core::fail("invalid type: {}, expected a map", ex::detail::json_kind(body));
    RevealBody b;
    b.lr_id = TRY(ex::field<std::string>(body, "lr_id"));
    return b;
}

namespace {

std::string segment(std::string_view s) { return quillo_core::lrcloud::form_escape(s); }

// "." and "..", escaped or not, name another path of the address: no photo
// can be shown from such an id.
bool dot_segment(std::string_view s) { return s == "." || s == ".."; }

}  // namespace

// The base is joined as given, so it must not end in a slash. Ids "c1" and "a1" give the base
// followed by "/libraries/c1/assets/a1" and the fixed query.
std::string web_photo_url(std::string_view web_base, std::string_view catalog_id, std::string_view asset_id) {
    return std::string(web_base) + "/libraries/" + segment(catalog_id) + "/assets/" + segment(asset_id) +
           "?panel=organize&tab=photos";
}

nlohmann::json handle_reveal(const CloudContext& state, const RevealBody& body) {
    using Json = nlohmann::json;
    if (!body.lr_id.starts_with("lc:")) return Json{{"error", "not_lrcloud"}, {"ok", false}};
    std::optional<std::string> catalog_id;
    {
        // The writer lock ends with this block, so database writes do not wait while the browser
        // is being opened.
        auto w = state.writer->lock();
        auto r = w->query_str("SELECT c.provider_ref FROM images i JOIN catalogs c ON c.name = i.catalog WHERE i.lr_id = ?",
                              quillo_core::db::params(body.lr_id));
        // A failed query leaves catalog_id empty, which ends below in the same "unknown_photo"
        // reply as an id without a usable catalog.
        if (r) catalog_id = *r;
    }
    // Dropping three characters relies on the prefix check above: "lc:abc" gives "abc". The view
    // points into body.lr_id, which must outlive it.
    const std::string_view asset_id = std::string_view(body.lr_id).substr(3);
    if (!catalog_id || dot_segment(*catalog_id) || dot_segment(asset_id))
        return Json{{"error", "unknown_photo"}, {"ok", false}};
    const std::string base = quillo_core::lrcloud::env_or("QUILLO_LRCLOUD_WEB_URL", "https://lightroom.adobe.com")
                                 .value_or("https://lightroom.adobe.com");
    // Removes every trailing slash, so a configured base ending in "//" still joins with a single
    // one.
    std::string trimmed = base;
    while (trimmed.ends_with('/')) trimmed.pop_back();
    const std::string url = web_photo_url(trimmed, *catalog_id, asset_id);
    // Opening is best effort: without a launcher, or when it reports an error, the reply is still
    // ok and carries the URL for the caller to use.
    if (state.images && state.images->launcher) {
        if (auto err = platform::ouvrir_url_http(*state.images->launcher, url))
            quillo_core::applog::durable("lrcloud reveal: the browser did not open: " + *err);
    }
    return Json{{"ok", true}, {"url", url}};
}

nlohmann::json handle_album_probe_cleanup() { return nlohmann::json{{"error", "debug_only"}, {"ok", false}}; }

// Handlers capture the context by value, since they run after this call has returned and cannot
// rely on the reference passed in.
void register_routes(Router& router, const CloudContext& state) {
    router.post("/lrcloud/connect", [state](Request&, Responder res) {
        // The detached thread owns copies of the context and the responder. Both catch clauses are
        // needed because an exception leaving a thread's function terminates the process.
        std::thread([state, res] {
            try {
                res.send(Response::json(handle_connect(state)));
            } catch (const std::exception& e) {
                quillo_core::applog::durable(std::string("lrcloud connect failed: ") + e.what());
            } catch (...) {
                quillo_core::applog::durable("lrcloud connect failed");
            }
        }).detach();
    }, RouteOptions().light());
    router.get("/lrcloud/status",
               [state](Request&, Responder res) { res.send(Response::json(handle_status(state))); },
               RouteOptions().light());
    router.get("/source/lrcloud/albums",
               [state](Request&, Responder res) { res.send(Response::json(handle_albums(state))); });
    router.post("/lrcloud/disconnect",
                [state](Request&, Responder res) { res.send(Response::json(handle_disconnect(state))); });
    router.post("/source/lrcloud/reveal",
                ex::with_json<RevealBody>(decode_reveal_body,
                                          [state](Request&, RevealBody body, Responder res) {
                                              res.send(Response::json(handle_reveal(state, body)));
                                          }),
                RouteOptions().json());
    router.post("/debug/lrcloud/album-probe/cleanup",
                [](Request&, Responder res) { res.send(Response::json(handle_album_probe_cleanup())); });
    router.post("/debug/lrcloud/album-probe",
                ex::with_json<AlbumProbeBody>(decode_album_probe_body,
                                              [](Request&, AlbumProbeBody body, Responder res) {
                                                  res.send(Response::json(handle_album_probe(body)));
                                              }),
                RouteOptions().json());
}

}  // namespace quillo_tauri::server::lrcloud_source
