#include "app/cloud/routes.h"

#include <thread>

#include "app/cloud/albums.h"
#include "app/http/extract.h"
#include "core/support/applog.h"

namespace quillo_tauri::server::lrcloud_source {

namespace ex = extract;

quillo_core::Result<AlbumProbeBody> decode_album_probe_body(const nlohmann::json& body) {
    if (!body.is_object()) return quillo_core::fail("invalid type: {}, expected a map", ex::detail::json_kind(body));
    AlbumProbeBody b;
    b.lr_id = TRY(ex::optional_field<std::string>(body, "lr_id"));
    return b;
}

nlohmann::json handle_album_probe(const AlbumProbeBody& /*body*/) {
    return nlohmann::json{{"error", "debug_only"}, {"ok", false}};
}

nlohmann::json handle_album_probe_cleanup() { return nlohmann::json{{"error", "debug_only"}, {"ok", false}}; }

void register_routes(Router& router, const CloudContext& state) {
    router.post("/lrcloud/connect", [state](Request&, Responder res) {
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
