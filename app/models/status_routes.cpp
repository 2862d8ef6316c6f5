#include "app/models/status_routes.h"

#include "app/runtime/blocking_pool.h"
#include "app/runtime/settings_mirrors.h"
#include "core/models/model_status.h"
#include "core/models/search_paths.h"
#include "core/support/config.h"

namespace quillo_tauri::server::model_status {

namespace qm = quillo_core::models;

void register_routes(Router& router, const ModelsContext& state, ManifestSource status_manifest) {
    // The manifest may be fetched (up to its time-out) and the folders are
    // examined: a worker's job, on the lane the interface's polls share.
    router.get("/models/status",
               blocking_handler(*state.blocking,
                                [mirrors = state.mirrors, status_manifest](Request&) {
                                    const bool coreml = mirrors->coreml_enabled.get();
                                    return Response::json(qm::model_status(status_manifest(), coreml,
                                                                           quillo_core::config::models_cache_dir(),
                                                                           qm::extra_search_dirs()));
                                }),
               RouteOptions().light());
    router.get("/packs", blocking_handler(*state.blocking, [](Request&) {
                   auto packs = qm::PackManager::default_paths();
                   if (!packs) return Response::json({{"error", packs.error().to_string()}}, 500);
                   // The pack fields keep their declared order, so the body is
                   // written here rather than through the sorted JSON value.
                   Response r = Response::text(200, qm::packs_status(*packs).dump(
                                                            -1, ' ', false, nlohmann::json::error_handler_t::replace));
                   r.set_header("content-type", "application/json");
                   return r;
               }),
               RouteOptions().light());
}

}  // namespace quillo_tauri::server::model_status
