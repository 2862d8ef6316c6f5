#include "app/sources/routes.h"

#include "app/runtime/blocking_pool.h"
#include "app/http/extract.h"
#include "app/sources/add.h"
#include "app/sources/photolab.h"
#include "app/sources/system_links.h"
#include "app/sources/scan_request.h"
#include "core/sources/path_text.h"

namespace quillo_tauri::server::source {

namespace ex = quillo_tauri::server::extract;

void register_routes(Router& router, const SourcesContext& state) {
    // Both touch the disk and the database: they run on the pool.
    router.post("/source/add", blocking_handler(*state.blocking, [state](Request& req) {
                    auto body = ex::json_as<SourceAddBody>(req, decode_source_add_body);
                    if (!body) return body.error().response();
                    // The system reads a path only up to a NUL: the folder
                    // scanned would not be the one sent.
                    if (body->path)
                        if (auto why = quillo_core::path_text::control_char_refusal("path", *body->path))
                            return Response::text(400, *why);
                    return Response::json(add_source(state, *body));
                }),
                RouteOptions().json());
    router.post("/source/scan", blocking_handler(*state.blocking, [state](Request& req) {
                    auto body = ex::json_as<SourceScanBody>(req, decode_source_scan_body);
                    if (!body) return body.error().response();
                    return Response::json(handle_source_scan(state, *body));
                }),
                RouteOptions().json());
    register_photolab_routes(router, state);
    register_system_link_routes(router, state);
}

}  // namespace quillo_tauri::server::source
