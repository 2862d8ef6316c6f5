/*
 * Answers the HTTP requests about a photo's sidecars, file-sync state and location, and binds
 * these and the metadata and sync-settings handlers to their paths. `register_routes` hands the
 * work to the blocking pool, since the handlers query the database or look at files. The handlers
 * here build their JSON from the context and the request alone and keep no state between calls.
 */
#include "app/metadata/routes.h"

#include <filesystem>

#include "app/http/extract.h"
#include "app/metadata/file_target.h"
#include "app/metadata/image_metadata.h"
#include "app/metadata/sync_settings.h"
#include "app/places/photo_places.h"
#include "app/runtime/blocking_pool.h"
#include "app/runtime/settings_mirrors.h"
#include "core/metadata/xmp/container.h"
#include "core/sources/dop.h"
#include "core/store/write_back_rows.h"

namespace quillo_tauri::server::metadata_routes {

namespace store = quillo_core::store;
using nlohmann::json;

namespace {

// The `error_code` overload makes a missing or inaccessible path count as false instead of
// throwing.
bool is_regular(const std::filesystem::path& p) {
    std::error_code ec;
    return std::filesystem::is_regular_file(p, ec);
}

}  // namespace

Response handle_photo_sidecars(const MetadataContext& ctx, const QueryMap& query) {
    auto id = query.find("id");
    if (id == query.end()) return Response::json({{"error", "id"}}, 400);
    // Stays empty when the query fails as well as when it finds no photo, so both end in the 404
    // below. The inner block gives the pooled reader back before the file checks, which can be
    // slow.
    std::optional<store::SidecarFactsRow> row;
    {
        auto r = ctx.read_pool->lock();
        auto got = store::sidecar_facts_row(*r, id->second);
        if (got) row = std::move(*got);
    }
    if (!row) return Response::json({{"error", "unknown photo"}}, 404);

    bool xmp = false, dop = false;
    // A known photo without a path is no error: it gets a normal answer with `xmp` and `dop` both
    // false.
    if (row->path && !row->path->empty()) {
        const std::filesystem::path photo(*row->path);
        // Some tools name the sidecar after the whole file name (IMG_1.CR3.xmp).
        xmp = is_regular(quillo_core::xmp::sidecar_path(photo)) || is_regular(std::filesystem::path(*row->path + ".xmp"));
        dop = quillo_core::dop::find_dop(photo).has_value();
    }
    return Response::json({{"dop", dop},
                           {"dxoFrame", row->frame_basis == "dxo"},
                           {"dxoPending", row->dxo_pending},
                           {"xmp", xmp}});
}

json handle_file_sync_status(const MetadataContext& ctx, std::string_view lr_id) {
    const FileTarget t = file_target_any(ctx, lr_id);
    const auto consent = file_consent_needed(ctx, lr_id);
    // Lightroom photos count as automatic whatever the keyword switch says, because
    // `route_metadata_with` routes their plug-in fields without consulting it.
    const bool automatic = t.kind == FileTarget::Kind::Lightroom || ctx.mirrors->auto_write_keywords.get();
    return {{"target", file_target_kind_text(t.kind)},
            {"available", t.available},
            {"pending", file_sync_is_pending(ctx, lr_id)},
            {"auto", automatic},
            {"consent", consent ? json(*consent) : json(nullptr)}};
}

Response handle_image_location(const MetadataContext& ctx, std::string_view lr_id) {
    // The writer stays locked across all three reads, so no other holder of it can change the
    // photo between the id lookup, the location and the place label.
    auto w = ctx.writer->lock();
    auto id = w->query_i64("SELECT id FROM images WHERE lr_id = ?", quillo_core::db::params(lr_id));
    // The outer test catches a failed query, the inner one a photo with no row; both answer 404.
    if (!id || !*id) return Response::json({{"error", "image not found"}, {"ok", false}}, 404);
    const LocationSnapshot snap = read_location_snapshot(*w, **id);
    auto place = store::place_label(*w, **id);
    // A label that could not be read and one that does not exist both become null, and the
    // response still says ok.
    json place_json = place && *place ? json(**place) : json(nullptr);
    return Response::json({{"location", to_json(snap)}, {"ok", true}, {"place", place_json}});
}

// Every handler captures its own copy of `ctx`, because it runs after this function has returned,
// when the reference parameter may no longer be valid.
void register_routes(Router& router, const MetadataContext& ctx) {
    router.get("/photo-sidecars", blocking_handler(*ctx.blocking, [ctx](Request& req) {
                   return handle_photo_sidecars(ctx, req.query);
               }),
               RouteOptions().light());
    router.get("/images/{lr_id}/file-sync", blocking_handler(*ctx.blocking, [ctx](Request& req) {
                   return Response::json(handle_file_sync_status(ctx, req.param("lr_id")));
               }));
    router.get("/images/{lr_id}/location", blocking_handler(*ctx.blocking, [ctx](Request& req) {
                   return handle_image_location(ctx, req.param("lr_id"));
               }));
    // Here the body is decoded into a `MetadataBody` first, and the callback then spawns the pool
    // task itself. The task owns the moved body and a copy of the responder, as it can run after
    // the callback has returned; it must not use the request reference.
    router.post("/image-metadata",
                extract::with_json<MetadataBody>(decode_metadata_body,
                                                 [ctx](Request&, MetadataBody body, Responder res) {
                                                     ctx.blocking->spawn(res, [ctx, body = std::move(body), res] {
                                                         res.send(Response::json(handle_image_metadata(ctx, body)));
                                                     });
                                                 }),
                RouteOptions().json());
    // The handler dereferences `req.json` without testing it, so the route depends on the body
    // having been parsed before the handler runs; the same holds for the preview route below.
    router.post("/settings/sync/fields", blocking_handler(*ctx.blocking, [ctx](Request& req) {
                    return Response::json(handle_post_sync_fields(ctx, *req.json));
                }),
                RouteOptions().json());
    router.post("/sync/preview", blocking_handler(*ctx.blocking, [ctx](Request& req) {
                    return Response::json(handle_sync_preview(ctx, *req.json));
                }),
                RouteOptions().json());
}

}  // namespace quillo_tauri::server::metadata_routes
