// The source routes: POST /source/add and POST /source/scan. Both behind the
// local token, with JSON bodies.
#pragma once

#include "app/server/router.h"
#include "app/server/state.h"

namespace quillo_tauri::server::source {

void add_routes(Router& router, const ServerState& state);

}  // namespace quillo_tauri::server::source
