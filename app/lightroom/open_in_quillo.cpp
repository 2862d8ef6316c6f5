/*
 * Carries a request to show photos from its JSON body to the interface by two roads: an event sent
 * at once, and a single kept request that a later claim takes away. For the plug-in's own requests
 * the catalog is recorded and its photos moved before anything is announced. The slot holds one
 * request, so a newer one replaces an older one nobody claimed.
 */
#include "app/lightroom/open_in_quillo.h"

#include <algorithm>
#include <utility>

#include "app/analysis/rehome.h"
#include "app/http/extract.h"
#include "app/lightroom/registry.h"
#include "app/runtime/blocking_pool.h"
#include "app/runtime/events.h"
#include "core/support/best_effort.h"

namespace quillo_tauri::server {

using nlohmann::json;

namespace {

// An absent value becomes an explicit null, so the claim object has the same three keys whatever
// the request carried.
json text_or_null(const std::optional<std::string>& v) { return v ? json(*v) : json(nullptr); }

}  // namespace

quillo_core::Result<OpenInQuilloBody> decode_open_in_quillo(const json& body) {
    if (!body.is_object())
        return quillo_core::fail("invalid type: {}, expected an object", extract::detail::json_kind(body));
    OpenInQuilloBody b;
    // An absent list decodes as an empty one, so such a body is no error here and ends as count 0.
    b.lr_ids = TRY(extract::optional_list_field<std::string>(body, "lr_ids")).value_or(std::vector<std::string>{});
    b.focus = TRY(extract::optional_field<std::string>(body, "focus"));
    b.origin = TRY(extract::optional_field<std::string>(body, "origin"));
    b.catalog = TRY(extract::optional_field<std::string>(body, "catalog"));
    b.catalog_path = TRY(extract::optional_field<std::string>(body, "catalog_path"));
    return b;
}

std::uint64_t request_open_in_quillo(const OpenInQuilloContext& ctx, std::vector<std::string> lr_ids,
                                     std::optional<std::string> focus, std::optional<std::string> origin) {
    std::erase_if(lr_ids, [](const std::string& id) { return id.empty(); });
    if (lr_ids.empty()) return 0;
    // Checked after the empty ids are gone: with ids "a", "", "b" and focus "c", the focus is
    // dropped and the request goes on with two ids.
    if (focus && (focus->empty() || std::find(lr_ids.begin(), lr_ids.end(), *focus) == lr_ids.end()))
        focus.reset();
    const std::uint64_t n = lr_ids.size();
    // The slot is filled before the event goes out, so an interface that claims as soon as it
    // hears the event finds the request. It gets copies, because the event then takes the
    // originals by move.
    ctx.pending_open->set(PendingOpen{lr_ids, focus, origin, std::chrono::steady_clock::now()});
    if (ctx.events) ctx.events->send(UIEvent::Open{std::move(lr_ids), std::move(focus), std::move(origin)});
    return n;
}

json handle_open_in_quillo(const OpenInQuilloContext& ctx, const OpenInQuilloBody& body) {
    // Only the plug-in's own requests name the catalog it works in.
    if (!body.origin && body.catalog && !body.catalog->empty()) {
        const std::optional<std::string> path =
            body.catalog_path && !body.catalog_path->empty() ? body.catalog_path : std::nullopt;
        if (lrcat::note_open_catalog(ctx.lightroom, *body.catalog, path)) {
            // Photos filed under the placeholder move to the named catalog
            // before the answer (this runs on a blocking worker already);
            // how that went does not change the answer.
            try {
                // note_open_catalog locks the writer itself and has released it by the time it
                // returns, so it can be taken again here.
                auto w = ctx.lightroom.writer->lock();
                (void)rehome_unclassified(*w, body.lr_ids, *body.catalog);
            } catch (...) {
                quillo_core::log_caught("open-in-quillo: rehome");
            }
        }
    }
    const std::uint64_t count = request_open_in_quillo(ctx, body.lr_ids, body.focus, body.origin);
    return {{"count", count}, {"ok", true}};
}

json claim_open_in_quillo(PendingOpenSlot& slot, std::chrono::steady_clock::time_point now) {
    // Taking and emptying are one step under the slot's lock, so of two simultaneous claims only
    // one gets the request. An expired request leaves the slot too.
    std::optional<PendingOpen> held = slot.with([](std::optional<PendingOpen>& v) { return std::exchange(v, std::nullopt); });
    if (!held) return nullptr;
    // The cast cuts to whole seconds: at 59.9 s the age is 59 and the claim succeeds, at 60.0 s it
    // is refused.
    const auto age = std::chrono::duration_cast<std::chrono::seconds>(now - held->received_at);
    if (age >= kPendingOpenMaxAge) return nullptr;
    return {{"focus", text_or_null(held->focus)}, {"lrIds", held->lr_ids}, {"origin", text_or_null(held->origin)}};
}

void register_open_in_quillo_routes(Router& router, const OpenInQuilloContext& ctx) {
    router.post("/open-in-quillo", blocking_handler(*ctx.blocking, [ctx](Request& req) {
                    auto body = extract::json_as<OpenInQuilloBody>(req, decode_open_in_quillo);
                    if (!body) return body.error().response();
                    return Response::json(handle_open_in_quillo(ctx, *body));
                }),
                RouteOptions().json());
    router.post("/open-in-quillo/claim", sync_handler([ctx](Request&) {
                    json pending = claim_open_in_quillo(*ctx.pending_open, std::chrono::steady_clock::now());
                    return Response::json({{"ok", true}, {"pending", std::move(pending)}});
                }),
                RouteOptions().on_io_thread());
}

}  // namespace quillo_tauri::server
