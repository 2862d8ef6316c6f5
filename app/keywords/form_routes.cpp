/*
 * Decodes the JSON bodies of the two form routes, puts each box through apply_detection_form and
 * turns the outcome into a reply. Both routes hand the decoded body to the blocking pool, because
 * a form change waits on locks and may write files. The context and the write-back are copied into
 * the route closures, so whatever they refer to must stay alive as long as the router can call
 * them.
 */
#include "app/keywords/form_routes.h"

#include "app/http/extract.h"
#include "app/runtime/blocking_pool.h"

namespace quillo_tauri::server::keywords {

namespace ex = extract;
using nlohmann::json;

quillo_core::Result<FormBody> decode_form_body(const json& body) {
    FormBody out;
    out.form = TRY(ex::optional_field<std::string>(body, "form"));
    return out;
}

quillo_core::Result<BatchFormBody> decode_batch_form_body(const json& body) {
    BatchFormBody out;
    out.detection_ids = TRY(ex::list_field<std::int64_t>(body, "detectionIds"));
    out.form = TRY(ex::optional_field<std::string>(body, "form"));
    return out;
}

Response handle_detection_form(const KeywordsContext& ctx, std::int64_t detection_id, const FormBody& body,
                               const FormWriteBack& write_back) {
    // photo_lock keeps its default here, so the call takes the photo's decision lock itself; code
    // already holding that lock has to call apply_detection_form with held_by_caller instead.
    auto r = apply_detection_form(ctx, detection_id, body.form, write_back);
    if (!r) return Response::json(json{{"error", r.error().message}}, r.error().status);
    return Response::json(json{{"ok", true}, {"fileSync", json(*r)}});
}

Response handle_batch_form(const KeywordsContext& ctx, const BatchFormBody& body, const FormWriteBack& write_back) {
    std::uint64_t done = 0, skipped = 0;
    // Boxes changed before a refusal stay changed, and the reason for a refusal is dropped. A
    // repeated id is applied and counted again, so done + skipped equals the length of the list.
    for (const auto id : body.detection_ids) {
        if (apply_detection_form(ctx, id, body.form, write_back))
            ++done;
        else
            ++skipped;
    }
    return Response::json(json{{"ok", true}, {"done", done}, {"skipped", skipped}});
}

void register_form_routes(Router& router, const KeywordsContext& ctx, FormWriteBack write_back) {
    router.post("/detections/{id}/form",
                ex::with_json<FormBody>(decode_form_body, [ctx, write_back](Request& req, FormBody body, Responder res) {
                    auto id = ex::path_param<std::int64_t>(req, "id");
                    // A malformed id is answered at once, without occupying a blocking thread.
                    if (!id) {
                        res.send(id.error().response());
                        return;
                    }
                    ctx.blocking->spawn(res, [ctx, write_back, id = *id, body = std::move(body), res] {
                        res.send(handle_detection_form(ctx, id, body, write_back));
                    });
                }),
                RouteOptions().json());
    router.post("/detections/batch-form",
                ex::with_json<BatchFormBody>(decode_batch_form_body,
                                             [ctx, write_back](Request&, BatchFormBody body, Responder res) {
                                                 ctx.blocking->spawn(res, [ctx, write_back, body = std::move(body),
                                                                           res] {
                                                     res.send(handle_batch_form(ctx, body, write_back));
                                                 });
                                             }),
                RouteOptions().json());
}

}  // namespace quillo_tauri::server::keywords
