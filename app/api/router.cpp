/*
 * Builds the /v1 table by binding paths to this area's handlers and letting the handed callbacks
 * add theirs in between. The routes with a JSON body share one flow: extract::json_as runs the
 * route's decoder, a failure answers with its own error response, and otherwise the typed body
 * goes to the handler. The handler lambdas capture ApiContext by value, so they do not depend on
 * the caller's reference after router returns.
 */
#include "app/api/router.h"

#include "app/api/declared_sources.h"
#include "app/api/feed.h"
#include "app/api/photo_links.h"
#include "app/api/photo_listing.h"
#include "app/api/photo_match.h"
#include "app/api/taxa.h"
#include "app/http/extract.h"
#include "app/runtime/blocking_pool.h"

namespace quillo_tauri::server {

namespace v1 {

Router router(const ApiContext& ctx, const HandedRoutes& handed) {
    Router r;
    v1_ingest::routes(r, ctx, handed.ingest);
    r.get("/health", blocking_handler(*ctx.blocking, [ctx](Request&) { return Response::json(health(ctx)); }),
          RouteOptions().light());
    // This handler is given the Responder and passes it on, so changes sends the answer itself
    // instead of returning one. It is also registered without the blocking_handler wrapper.
    r.get("/changes", [ctx](Request& req, Responder res) { changes(ctx, req, std::move(res)); },
          RouteOptions().light());
    r.get("/photos", blocking_handler(*ctx.blocking, [ctx](Request& req) {
              auto q = photos_query(req);
              // A number that does not parse is answered here, before photos reads anything.
              if (!q) return q.error().response();
              return photos(ctx, *q);
          }));
    r.get("/photos/{id}",
          blocking_handler(*ctx.blocking, [ctx](Request& req) { return photo(ctx, req.param("id")); }));
    // Calling an empty std::function would throw, so a callback that was not handed over just
    // leaves its route out of the table. The same holds for sources and open below.
    if (handed.thumbnail) handed.thumbnail(r);
    r.get("/taxa", blocking_handler(*ctx.blocking, [ctx](Request& req) { return taxa(ctx, req); }));
    if (handed.sources) handed.sources(r);
    r.post("/sources/declare", blocking_handler(*ctx.blocking, [ctx](Request& req) {
               auto body = extract::json_as<DeclareBody>(req, decode_declare_body);
               if (!body) return body.error().response();
               return declare_source(ctx, *body);
           }),
           RouteOptions().json());
    r.put("/sources/{id}/links", blocking_handler(*ctx.blocking, [ctx](Request& req) {
              auto body = extract::json_as<LinkSourceBody>(req, decode_link_source_body);
              if (!body) return body.error().response();
              return link_source(ctx, req.param("id"), *body);
          }),
          RouteOptions().json());
    // The photo's id comes from the path and the body holds only app and ref; in the batch route
    // below each item names its own photo.
    r.put("/photos/{id}/links", blocking_handler(*ctx.blocking, [ctx](Request& req) {
              auto body = extract::json_as<LinkPhotoBody>(req, decode_link_photo_body);
              if (!body) return body.error().response();
              return link_photo(ctx, req.param("id"), *body);
          }),
          RouteOptions().json());
    // This path and /photos/match have the same shape as /photos/{id} and are told apart from it
    // by the method, POST against GET.
    r.post("/photos/links", blocking_handler(*ctx.blocking, [ctx](Request& req) {
               auto body = extract::json_as<LinkPhotosBody>(req, decode_link_photos_body);
               if (!body) return body.error().response();
               return link_photos(ctx, *body);
           }),
           RouteOptions().json());
    r.post("/photos/match", blocking_handler(*ctx.blocking, [ctx](Request& req) {
               auto body = extract::json_as<MatchBody>(req, decode_match_body);
               if (!body) return body.error().response();
               return match_photos(ctx, *body);
           }),
           RouteOptions().json());
    if (handed.open) handed.open(r);
    return r;
}

}  // namespace v1

}  // namespace quillo_tauri::server
