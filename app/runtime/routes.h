// Every route of the local server, assembled once at start-up.
#pragma once

#include "app/http/router.h"
#include "app/runtime/state.h"

namespace quillo_tauri::server {

Router build_router(const ServerState& state);

}  // namespace quillo_tauri::server
