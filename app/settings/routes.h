// GET and POST /settings, over the keys the subsystems registered.
#pragma once

#include "app/http/router.h"
#include "app/runtime/state.h"

namespace quillo_tauri::server::settings {

void register_routes(Router& router, const ServerState& state);

}  // namespace quillo_tauri::server::settings
