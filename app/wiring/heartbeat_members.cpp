/*
 * Fills the heartbeat answer through callbacks, each run with the request and the JSON object
 * under construction. A callback captures a context or shared pointers by value, never the state
 * reference, so it stays usable after registration returns. The values are read when the callback
 * runs, not when it is registered.
 */
#include "app/wiring/heartbeat_members.h"

#include "app/analysis/heartbeat_progress.h"
#include "app/analysis/identify_session.h"
#include "app/bridge/lr_liveness.h"
#include "app/classify/backlog.h"
#include "app/heartbeat/routes.h"
#include "app/models/model_readiness.h"
#include "app/places/geo_backfills.h"
#include "app/runtime/plugin_state.h"
#include "app/wiring/state.h"

namespace quillo_tauri::server {

void register_heartbeat_members(const ServerState& state) {
    heartbeat::Members& members = *state.heartbeat_members;
    members.add_member([ctx = AnalysisContext(state)](const Request&, nlohmann::json& out) {
        add_heartbeat_progress(ctx, unix_secs_now(), out);
    });
    members.add_member(
        [ctx = ClassifyContext(state)](const Request&, nlohmann::json& out) { add_heartbeat_backlog(ctx, out); });
    members.add_member(
        [ctx = ModelsContext(state)](const Request&, nlohmann::json& out) { add_heartbeat_models(ctx, out); });
    members.add_member([progress = state.geo_city](const Request&, nlohmann::json& out) {
        out["geoCityGen"] = progress->gen.load();
        out["geoCityTodo"] = progress->todo.load();
        out["geoCityDone"] = progress->done.load();
    });
    // The stall banner; the probe (cached) is asked only when a level is up.
    members.add_member([live = state.lr_liveness, process = state.lr_process, plugin = state.plugin,
                        blocking = state.blocking](const Request&, nlohmann::json& out) {
        // The level is read once, so both decisions below rest on the same value. Level 0 counts
        // as connected without asking the plug-in; level 2 with a connected plug-in also passes no
        // probe result, and only level 2 without one peeks at the process.
        const std::uint8_t level = live->stalled.load();
        const bool connected = level == 0 || bridge::lr_is_connected(*plugin, bridge::unix_now());
        out["lrStalled"] = bridge::lr_stalled_member(
            level, connected, connected ? std::nullopt : bridge::lr_process_probe_peek(live, process, *blocking));
    });
}

}  // namespace quillo_tauri::server
