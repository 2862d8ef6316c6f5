#include "app/review/routes.h"

#include "app/review/listing.h"
#include "app/review/photo_ids.h"
#include "app/runtime/state.h"

namespace quillo_tauri::server::detections {

void register_routes(Router& router, const ServerState& state) {
    router.get("/detections", [state](Request& req, Responder res) { handle_detections(state, req, std::move(res)); });
    add_photo_id_routes(router, state);
}

}  // namespace quillo_tauri::server::detections
