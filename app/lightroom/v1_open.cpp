/*
 * Brings outside applications' requests, a JSON body or a parsed link, to the open request the
 * plug-in's route also ends in. The body goes through handle_open_in_quillo and gets its answer,
 * while a link goes straight to request_open_in_quillo.
 */
#include "app/lightroom/v1_open.h"

#include <utility>
#include <variant>

#include "app/http/extract.h"
#include "app/runtime/blocking_pool.h"
#include "app/runtime/events.h"

namespace quillo_tauri::server::v1 {

using nlohmann::json;

quillo_core::Result<OpenBody> decode_open_body(const json& body) {
    if (!body.is_object())
        return quillo_core::fail("invalid type: {}, expected an object", extract::detail::json_kind(body));
    OpenBody b;
    b.photo_ids = TRY(extract::list_field<std::string>(body, "photoIds"));
    b.focus = TRY(extract::optional_field<std::string>(body, "focus"));
    return b;
}

json open_in_quillo(const OpenInQuilloContext& ctx, const OpenBody& body) {
    OpenInQuilloBody b;
    b.lr_ids = body.photo_ids;
    b.focus = body.focus;
    // A set origin makes handle_open_in_quillo skip its catalog branch, so an outside request
    // neither changes the current catalog nor moves photos.
    b.origin = std::string(kOutsideOrigin);
    return handle_open_in_quillo(ctx, b);
}

// The count is dropped, as a link has no reply to carry it; a link whose ids are all empty
// therefore does nothing.
void route_quillo_link(const OpenInQuilloContext& ctx, const QuilloLink& link) {
    if (const auto* open = std::get_if<QuilloLink::Open>(&link.value)) {
        (void)request_open_in_quillo(ctx, open->ids, open->focus, std::string(kOutsideOrigin));
    } else if (std::holds_alternative<QuilloLink::Home>(link.value)) {
        if (ctx.events) ctx.events->send(UIEvent::OpenHome{std::string(kOutsideOrigin)});
    }
}

void register_v1_routes(Router& router, const OpenInQuilloContext& ctx) {
    router.post("/open", blocking_handler(*ctx.blocking, [ctx](Request& req) {
                    auto body = extract::json_as<OpenBody>(req, decode_open_body);
                    if (!body) return body.error().response();
                    return Response::json(open_in_quillo(ctx, *body));
                }),
                RouteOptions().json());
}

}  // namespace quillo_tauri::server::v1
