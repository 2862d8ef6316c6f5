// Every route of the local server, assembled once at start-up: the one
// place that calls each area's `register_routes` (and the external API's
// `register_v1_routes`, mounted under "/v1").
#pragma once

#include "app/http/router.h"
#include "app/wiring/state.h"

namespace quillo_tauri::server {

Router build_router(const ServerState& state);

}  // namespace quillo_tauri::server
