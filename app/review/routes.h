// The review routes that read: GET /detections, GET /image-ids and
// POST /images/no-detections.
#pragma once

#include "app/http/router.h"

namespace quillo_tauri::server {
struct ServerState;
}

namespace quillo_tauri::server::detections {

void register_routes(Router& router, const ServerState& state);

}  // namespace quillo_tauri::server::detections
