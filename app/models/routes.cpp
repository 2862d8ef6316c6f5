#include "app/models/routes.h"

#include <nlohmann/json.hpp>

#include "app/models/apply_pending_models.h"
#include "app/models/model_downloads.h"
#include "app/runtime/settings_mirrors.h"
#include "core/models/search_paths.h"

namespace quillo_tauri::server::models_routes {

namespace {

bool query_flag(const Request& req, std::string_view name) {
    auto v = req.query_value(name);
    return v && (*v == "1" || *v == "true");
}

}  // namespace

void run_models_download(const ModelsContext& state, ModelDownloads& downloads, bool force, bool insects,
                         bool coreml_allowed) {
    run_bulk_download(downloads, force, insects, coreml_allowed, quillo_core::models::extra_search_dirs());
    // Its failure is logged where it happens.
    (void)apply_pending_models_now(state, downloads.models_dir);
}

void register_routes(Router& router, const ModelsContext& state, std::shared_ptr<ModelDownloads> downloads) {
    // A copy of the record taken under its lock; the fields keep their
    // declared order, so the body is written here rather than through the
    // sorted JSON value.
    router.get("/models/progress", sync_handler([downloads](Request&) {
                   Response r = Response::text(200, quillo_core::models::to_json(progress_snapshot(*downloads)).dump());
                   r.set_header("content-type", "application/json");
                   return r;
               }),
               RouteOptions().on_io_thread());
    router.post("/models/download", sync_handler([state, downloads](Request& req) {
                    const bool force = query_flag(req, "force");
                    const bool insects = query_flag(req, "insects");
                    const bool coreml = state.mirrors->coreml_enabled.get();
                    // A download whose thread could not start is not said to run.
                    const bool started = run_detached(*downloads->threads, "quillo-download", [state, downloads, force, insects, coreml] {
                        run_models_download(state, *downloads, force, insects, coreml);
                    });
                    return Response::json({{"force", force}, {"insects", insects}, {"started", started}});
                }),
                RouteOptions().on_io_thread());
}

}  // namespace quillo_tauri::server::models_routes
