// Every route of the local server and every area's start-up steps,
// assembled once at start-up: the one place that calls each area's
// `register_routes` (and the external API's `register_v1_routes`, mounted
// under "/v1"), handing each area its own context.
#pragma once

#include "app/http/router.h"
#include "app/runtime/startup_hooks.h"
#include "app/wiring/state.h"

namespace quillo_tauri::server {

Router build_router(const ServerState& state);

// Every area's start-up steps, registered before the first point runs.
void register_startup_steps(StartupSteps& steps, const ServerState& state);

}  // namespace quillo_tauri::server
