// The routes that push work in, added to the /v1 table ahead of its own.
#include "app/api/ingest/analysis_runs.h"
#include "app/api/ingest/frame_ingest.h"
#include "app/api/ingest/photo_edits.h"
#include "app/api/ingest/source_sync.h"
#include "app/http/extract.h"
#include "app/api/router.h"
#include "app/runtime/blocking_pool.h"

namespace quillo_tauri::server::v1_ingest {

// Registers the three analysis-run routes in every case and the rest only when `services` is
// given, so with a null pointer the frame, photo and source paths are never added here. Handlers
// run long after this call returns, so they capture `ctx` by copy, and those that need `services`
// hold a share of it. `ctx.blocking` is dereferenced during registration and must already be set.
Router& routes(Router& r, const v1::ApiContext& ctx, std::shared_ptr<const IngestServices> services) {
    r.post("/analysis/runs",
           blocking_handler(*ctx.blocking, [ctx](Request& req) { return open_run(ctx, req.body); }));
    r.get("/analysis/runs/{id}",
          blocking_handler(*ctx.blocking, [ctx](Request& req) { return get_run(ctx, req.param("id")); }));
    // The action is an open path segment, so an unknown word also reaches `run_action`, which has
    // to answer it.
    r.post("/analysis/runs/{id}/{action}", blocking_handler(*ctx.blocking, [ctx](Request& req) {
               return run_action(ctx, req.param("id"), req.param("action"));
           }));
    if (services) {
        // Decoding and analysis run on the blocking pool, never on an I/O
        // thread; the route's limit lets a form a little over its own
        // limit be read and cut (see kFrameRouteBodyLimit).
        const auto frames = RouteOptions().multipart().limit(kFrameRouteBodyLimit);
        r.post("/frames", blocking_handler(*ctx.blocking, [ctx, services](Request& req) {
                   return frame_route(ctx, *services, req, std::nullopt);
               }),
               frames);
        // Shares `frame_route` with POST /frames: that path names no photo and passes nullopt,
        // this one passes the id from the path.
        r.put("/photos/{id}/frame", blocking_handler(*ctx.blocking, [ctx, services](Request& req) {
                  return frame_route(ctx, *services, req, std::string(req.param("id")));
              }),
              frames);
        r.patch("/photos/{id}/metadata", blocking_handler(*ctx.blocking, [ctx](Request& req) {
                    // A body that does not decode is answered here, and `patch_metadata` then
                    // never runs.
                    auto body = extract::json_as<MetadataPatch>(req, decode_metadata_patch);
                    if (!body) return body.error().response();
                    return patch_metadata(ctx, req.param("id"), *body);
                }),
                RouteOptions().json());
        r.del("/photos/{id}", blocking_handler(*ctx.blocking, [ctx, services](Request& req) {
                  return delete_photo(ctx, *services, req.param("id"));
              }));
        r.post("/sources/{id}/sync", blocking_handler(*ctx.blocking, [ctx, services](Request& req) {
                   // Takes the raw body without JSON route options, because `sync_source` parses
                   // it and accepts a blank one.
                   return sync_source(ctx, *services, req.param("id"), req.body);
               }));
        r.get("/photos/{id}/file-sync", blocking_handler(*ctx.blocking, [ctx, services](Request& req) {
                  return file_sync(ctx, *services, req.param("id"));
              }));
        r.post("/photos/{id}/send-metadata", blocking_handler(*ctx.blocking, [ctx, services](Request& req) {
                   return send_metadata(ctx, *services, req.param("id"));
               }));
    }
    return r;
}

}  // namespace quillo_tauri::server::v1_ingest
