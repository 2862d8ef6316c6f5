/*
 * Serves the settings over HTTP by passing both directions to the registry: GET builds its reply
 * on a pooled reader, POST applies the body on the writer. Both handlers run on the blocking pool,
 * as they wait for a database lock.
 */
#include "app/settings/routes.h"

#include <nlohmann/json.hpp>

#include "app/runtime/blocking_pool.h"
#include "core/support/applog.h"
#include "core/migrations/settings_registry.h"

namespace quillo_tauri::server::settings {

// The handlers capture the shared pointers by value, so registry, database and pool live at least
// as long as the routes.
void register_routes(Router& router, std::shared_ptr<quillo_core::database_migrations::SettingsRegistry> registry,
                     std::shared_ptr<quillo_core::db::ReadPool> read_pool, std::shared_ptr<quillo_core::db::WriterDb> writer,
                     std::shared_ptr<BlockingPool> blocking) {
    // blocking_handler refers to the pool without owning it: each handler
    // keeps a share of it.
    router.get("/settings", blocking_handler(*blocking, [registry, read_pool, blocking](Request&) {
                   auto r = read_pool->lock();
                   return Response::json(registry->build_get(*r));
               }),
               // Read from the database (not every key has a mirror), but
               // short: the interface polls it beside the heartbeat.
               RouteOptions().light());
    router.post("/settings",
                blocking_handler(*blocking,
                                 [registry, writer, blocking](Request& req) {
                                     auto w = writer->lock();
                                     auto out = registry->apply_post(*w, *req.json);
                                     if (!out) {
                                         // The whole request was refused. An error without a code
                                         // is reported as "invalid", so the client finds a
                                         // non-empty `error` either way.
                                         return Response::json(
                                             {{"ok", false}, {"error", out.error().code().empty() ? "invalid" : out.error().code()}},
                                             400);
                                     }
                                     // Keys that could not be stored do not fail the request: they
                                     // are logged one by one and the reply is still ok.
                                     for (const auto& [key, err] : out->failed)
                                         quillo_core::applog::durable("settings: " + key + " not stored: " + err.to_string());
                                     return Response::json({{"ok", true}});
                                 }),
                RouteOptions().json());
}

}  // namespace quillo_tauri::server::settings
