#include "app/wiring/heartbeat_members.h"

#include "app/analysis/heartbeat_progress.h"
#include "app/analysis/identify_session.h"
#include "app/classify/backlog.h"
#include "app/heartbeat/routes.h"
#include "app/models/model_readiness.h"
#include "app/places/geo_backfills.h"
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
}

}  // namespace quillo_tauri::server
