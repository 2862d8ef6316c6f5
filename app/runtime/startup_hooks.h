// Named points of the start-up sequence where subsystems plug their steps.
//
// A subsystem registers its step before `run` reaches the point (from a
// registration function `run` calls first); steps of one point run in
// registration order. A failing step is logged and start-up goes on, as the
// application does for every optional part (models, backfills, watchdogs).
#pragma once

#include <functional>
#include <string>

namespace quillo_tauri {

namespace server {
struct ServerState;
}

enum class HookPoint {
    after_state,        // the server state exists; the HTTP server is not bound yet
    after_server_bound, // long-lived tasks and one-shot passes start here
};

using StartupStep = std::function<void(const server::ServerState&)>;

void add_startup_step(HookPoint point, std::string name, StartupStep step);
void run_startup_steps(HookPoint point, const server::ServerState& state);

// Whether an analysis batch is running: an exit request is then held back
// until the user confirms. Set by the batch machinery; false until then.
void set_analysis_running_probe(std::function<bool()> probe);
bool analysis_running();

}  // namespace quillo_tauri
