#include "app/metadata/routes.h"

#include <string>

#include "app/http/extract.h"
#include "app/metadata/file_target.h"
#include "app/metadata/image_metadata.h"
#include "app/runtime/blocking_pool.h"
#include "app/runtime/settings_mirrors.h"

namespace quillo_tauri::server::metadata {

using nlohmann::json;

json handle_file_sync_status(const MetadataContext& ctx, std::string_view lr_id) {
    const FileTarget target = file_target_any(ctx, lr_id);
    const bool pending = file_sync_is_pending(ctx, lr_id);
    const bool lightroom = target.kind == FileTarget::Kind::Lightroom;
    const bool automatic = lightroom || ctx.mirrors->auto_write_keywords.get();
    const auto consent = file_consent_needed(ctx, lr_id);
    // nlohmann's object keeps its keys sorted, the order the answer has.
    return json{{"auto", automatic},
                {"available", target.available},
                {"consent", consent ? json(*consent) : json(nullptr)},
                {"pending", pending},
                {"target", std::string(file_target_kind_text(target.kind))}};
}

void register_routes(Router& router, const MetadataContext& ctx) {
    router.get("/images/{lr_id}/file-sync", blocking_handler(*ctx.blocking, [ctx](Request& req) {
                   return Response::json(handle_file_sync_status(ctx, std::string(req.param("lr_id"))));
               }),
               RouteOptions().light());
    router.post("/image-metadata",
                extract::with_json<MetadataBody>(decode_metadata_body,
                                                 [ctx](Request&, MetadataBody body, Responder res) {
                                                     ctx.blocking->spawn(res, [ctx, body = std::move(body), res] {
                                                         res.send(Response::json(handle_image_metadata(ctx, body)));
                                                     });
                                                 }),
                RouteOptions().json());
}

}  // namespace quillo_tauri::server::metadata
