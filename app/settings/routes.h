// GET and POST /settings, over the keys the subsystems registered.
#pragma once

#include "app/server/router.h"
#include "app/server/state.h"

namespace quillo_tauri::server::settings {

void add_routes(Router& router, const ServerState& state);

}  // namespace quillo_tauri::server::settings
