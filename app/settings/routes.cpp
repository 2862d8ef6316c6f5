#include "app/settings/routes.h"

#include <nlohmann/json.hpp>

#include "app/runtime/blocking_pool.h"
#include "core/support/applog.h"
#include "core/migrations/settings_registry.h"

namespace quillo_tauri::server::settings {

void register_routes(Router& router, const ServerState& state) {
    router.get("/settings", blocking_handler(*state.blocking, [state](Request&) {
                   auto r = state.read_pool->lock();
                   return Response::json(state.settings->build_get(*r));
               }));
    router.post("/settings",
                blocking_handler(*state.blocking,
                                 [state](Request& req) {
                                     auto w = state.writer->lock();
                                     auto out = state.settings->apply_post(*w, *req.json);
                                     if (!out) {
                                         return Response::json(
                                             {{"ok", false}, {"error", out.error().code().empty() ? "invalid" : out.error().code()}},
                                             400);
                                     }
                                     for (const auto& [key, err] : out->failed)
                                         quillo_core::applog::durable("settings: " + key + " not stored: " + err.to_string());
                                     return Response::json({{"ok", true}});
                                 }),
                RouteOptions().json());
}

}  // namespace quillo_tauri::server::settings
