// Every route of the local server, assembled once at start-up.
#pragma once

#include "app/server/router.h"
#include "app/server/state.h"

namespace quillo_tauri::server {

Router build_router(const ServerState& state);

}  // namespace quillo_tauri::server
