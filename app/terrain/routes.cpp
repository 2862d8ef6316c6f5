/*
 * Connects HTTP requests to the relief state and the preferences table. Each route runs on the
 * blocking pool, since tiles, downloads and database calls may wait. Handlers extract their
 * parameters, answer at once if one is bad, then call the state or the prefs functions and turn
 * the outcome into a status. The tile and download logic sits in two functions that take the state
 * directly, without a router.
 */
#include "app/terrain/routes.h"

#include "app/terrain/prefs.h"

#include <cstdio>

#include "app/http/extract.h"
#include "app/runtime/blocking_pool.h"
#include "core/terrain/geo_tile.h"
#include "core/terrain/payload.h"
#include "core/terrain/tile_cache.h"

namespace quillo_terrain {

using quillo_tauri::server::Request;
using quillo_tauri::server::Responder;
using quillo_tauri::server::Response;
using quillo_tauri::server::RouteOptions;
using quillo_tauri::server::Router;
namespace extract = quillo_tauri::server::extract;

Response handle_geo_terrain(TerrainState& state, std::uint8_t z, std::uint32_t x, std::uint32_t y) {
    // The level is tested before the grid, so a tile from a level beyond the installed ones gets
    // this 404 whatever its x and y.
    if (!state.ready() || z > state.max_level()) return Response::text(404, "niveau non installé");
    auto tile = quillo_core::terrain::GeoTile::create(z, x, y);
    if (!tile) return Response::text(404, "tuile hors grille");
    auto bytes = quillo_core::terrain::cached_tile_bytes(state.source(), state.tiles(), *tile);
    // The coordinates are valid by now, so a failure comes from getting the tile's bytes: it is
    // logged with its z/x/y and answered as 502, distinct from the 404s above.
    if (!bytes) {
        const std::string text = bytes.error().to_string();
        std::fprintf(stderr, "[terrain] %u/%u/%u: %s\n", unsigned{z}, x, y, text.c_str());
        return Response::text(502, text);
    }
    Response r;
    r.status = 200;
    r.body.assign(reinterpret_cast<const char*>((*bytes)->data()), (*bytes)->size());
    r.headers.emplace_back("content-type", "application/octet-stream");
    return r;
}

// The checks run from cheapest answer to real work: 400 for an unknown part, 200 when it is
// already installed, 409 with the reason when the state refuses to start, 202 once started. The
// 202 does not mean the pack has arrived; progress is read from the status route.
Response handle_relief_download(TerrainState& state, const std::string& part, std::optional<std::string> base) {
    if (part != "base" && part != "detail") return Response::json({{"error", "part : base ou detail"}}, 400);
    if (state.is_installed(part)) return Response::json({{"started", false}, {"alreadyInstalled", true}});
    if (auto err = state.start_download(part, std::move(base))) return Response::json({{"error", *err}}, 409);
    return Response::json({{"started", true}}, 202);
}

void register_routes(Router& router, const TerrainContext& ctx) {
    auto& pool = *ctx.blocking;
    // The context is captured by copy because the handlers run long after this function returns;
    // the copy shares ownership of the pool and the writer.
    router.get("/geo/terrain/{z}/{x}/{y}", quillo_tauri::server::blocking_handler(pool, [ctx](Request& req) {
                   auto z = extract::path_param<std::uint8_t>(req, "z");
                   if (!z) return z.error().response();
                   auto x = extract::path_param<std::uint32_t>(req, "x");
                   if (!x) return x.error().response();
                   auto y = extract::path_param<std::uint32_t>(req, "y");
                   if (!y) return y.error().response();
                   // The shared_ptr returned by state() lives until the end of this statement,
                   // which keeps the reference valid for the whole call.
                   return handle_geo_terrain(*ctx.state(), *z, *x, *y);
               }));
    router.post("/geo/relief/download", quillo_tauri::server::blocking_handler(pool, [ctx](Request& req) {
                    auto part = extract::query_field<std::string>(req, "part");
                    if (!part) return part.error().response();
                    // Two levels: the outer test caught a failed extraction, this one a query
                    // without the field.
                    if (!*part)
                        return Response::text(400, "Failed to deserialize query string: missing field `part`");
                    // The address is looked up per request, so a changed configuration applies to
                    // the next start.
                    return handle_relief_download(*ctx.state(), **part, ctx.base_url());
                }),
                RouteOptions().light());
    router.post("/geo/relief/cancel", quillo_tauri::server::blocking_handler(pool, [ctx](Request&) {
                    ctx.state()->cancel();
                    return Response::json({{"ok", true}});
                }),
                RouteOptions().light());
    router.get("/geo/relief/status", quillo_tauri::server::blocking_handler(pool, [ctx](Request&) {
                   return Response::json(ctx.state()->status_json());
               }),
               RouteOptions().light());
    auto writer = ctx.writer;
    router.get("/geo/relief/prefs", quillo_tauri::server::blocking_handler(pool, [writer](Request&) {
                   auto w = writer->lock();
                   const Prefs p = prefs::read(*w);
                   return Response::json(p.to_json());
               }),
               RouteOptions().light());
    router.post("/geo/relief/prefs", quillo_tauri::server::blocking_handler(pool, [writer](Request& req) {
                    // Held until the handler returns, so another request taking this lock cannot
                    // write between the stores in apply and its final read.
                    auto w = writer->lock();
                    auto out = prefs::apply(*w, *req.json);
                    if (!out) return Response::json({{"error", out.error()}}, 400);
                    return Response::json(out->to_json());
                }),
                RouteOptions().json());
}

}  // namespace quillo_terrain
