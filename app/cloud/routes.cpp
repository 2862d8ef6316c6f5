#include "app/cloud/routes.h"

#include "app/http/extract.h"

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

void register_routes(Router& router) {
    router.post("/debug/lrcloud/album-probe",
                ex::with_json<AlbumProbeBody>(decode_album_probe_body,
                                              [](Request&, AlbumProbeBody body, Responder res) {
                                                  res.send(Response::json(handle_album_probe(body)));
                                              }),
                RouteOptions().json());
}

}  // namespace quillo_tauri::server::lrcloud_source
