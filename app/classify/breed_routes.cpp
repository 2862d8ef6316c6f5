/*
 * Turns two POST requests into calls on the breed logic and its results into JSON replies. The
 * work behind both blocks (database, JPEG decoding, classifier), so each route hands it to the
 * blocking pool. A breed edit goes whole to apply_detection_breed, whose error carries the HTTP
 * status; naming one photo first checks body, engine, breed classifier and thumbnail path, then
 * leaves the rest to name_breeds_for_image.
 */
#include "app/classify/breed_routes.h"

#include <fmt/format.h>

#include "app/http/extract.h"
#include "app/models/species_slot.h"
#include "app/runtime/blocking_pool.h"
#include "core/store/images.h"
#include "core/support/applog.h"

namespace quillo_tauri::server {

namespace ex = extract;
using nlohmann::json;

namespace {

Response error_of(unsigned status, std::string_view message) {
    return Response::json(json{{"error", message}}, status);
}

}  // namespace

quillo_core::Result<BreedBody> decode_breed_body(const json& body) {
    BreedBody out;
    // Passed on untrimmed: apply_detection_breed trims it and takes a blank text as a clear.
    out.breed = TRY(ex::optional_field<std::string>(body, "breed"));
    return out;
}

Response handle_detection_breed(const ClassifyContext& ctx, std::int64_t detection_id, const BreedBody& body,
                                const BreedEditHooks& hooks) {
    auto r = apply_detection_breed(ctx, detection_id, body.breed, hooks);
    if (!r) return error_of(static_cast<unsigned>(r.error().status), r.error().message);
    return Response::json(*r);
}

Response handle_breed_one(const ClassifyContext& ctx, const json& body) {
    const auto lr = body.is_object() ? body.find("lrId") : body.end();
    // A body that is not an object, such as the null the route passes when no JSON came, ends here
    // before lr is looked at.
    if (!body.is_object() || lr == body.end() || !lr->is_string()) return error_of(400, "lr_id_missing");
    const std::string lr_id = lr->get<std::string>();

    // The engine is held by reference while it works, not the slot.
    const auto engine = current_engine(*ctx.species);
    if (!engine) return error_of(409, "bioclip_not_loaded");
    if (!engine->breed_loaded()) return error_of(409, "breed_not_installed");

    // Two layers: an error means the read failed (500), an empty optional means there is no path
    // (404). The lambda's scope gives the reader back before the slow decoding and classifying.
    quillo_core::Result<std::optional<std::string>> thumb = [&] {
        auto r = ctx.read_pool->lock();
        return quillo_core::store::image_thumbnail_path(*r, lr_id);
    }();
    if (!thumb) {
        quillo_core::applog::durable(fmt::format("[race] photo {}: thumbnail path unreadable: {}", lr_id,
                                                 thumb.error().to_string()));
        return Response::internal_error();
    }
    if (!*thumb) return error_of(404, "no_thumbnail");

    // Zero is still an "ok" reply: an unreadable thumbnail or a rolled back write also comes out
    // as "named": 0.
    const std::size_t named = name_breeds_for_image(ctx, *engine, lr_id, std::string_view(**thumb));
    return Response::json(json{{"ok", true}, {"named", named}});
}

void register_breed_routes(Router& router, const ClassifyContext& ctx, BreedEditHooksFactory hooks) {
    router.post("/detections/{id}/breed",
                ex::with_json<BreedBody>(decode_breed_body, [ctx, hooks](Request& req, BreedBody body, Responder res) {
                    auto id = ex::path_param<std::int64_t>(req, "id");
                    // A bad id is answered at once, without using a pool job.
                    if (!id) {
                        res.send(id.error().response());
                        return;
                    }
                    // Everything is captured by value because the job can run after this handler
                    // has returned. hooks() is called inside the job, so each edit plans and
                    // delivers with its own set.
                    ctx.blocking->spawn(res, [ctx, hooks, id = *id, body = std::move(body), res] {
                        res.send(handle_detection_breed(ctx, id, body, hooks ? hooks() : BreedEditHooks{}));
                    });
                }),
                RouteOptions().json());
    router.post("/models/breed/one", blocking_handler(*ctx.blocking, [ctx](Request& req) {
                    static const json null_body;
                    return handle_breed_one(ctx, req.json ? *req.json : null_body);
                }),
                RouteOptions().json());
}

}  // namespace quillo_tauri::server
