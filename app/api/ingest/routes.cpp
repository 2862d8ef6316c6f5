// The routes that push work in, added to the /v1 table ahead of its own.
#include "app/api/ingest/analysis_runs.h"
#include "app/api/router.h"
#include "app/runtime/blocking_pool.h"

namespace quillo_tauri::server::v1_ingest {

Router& routes(Router& r, const v1::ApiContext& ctx) {
    r.post("/analysis/runs",
           blocking_handler(*ctx.blocking, [ctx](Request& req) { return open_run(ctx, req.body); }));
    r.get("/analysis/runs/{id}",
          blocking_handler(*ctx.blocking, [ctx](Request& req) { return get_run(ctx, req.param("id")); }));
    r.post("/analysis/runs/{id}/{action}", blocking_handler(*ctx.blocking, [ctx](Request& req) {
               return run_action(ctx, req.param("id"), req.param("action"));
           }));
    return r;
}

}  // namespace quillo_tauri::server::v1_ingest
