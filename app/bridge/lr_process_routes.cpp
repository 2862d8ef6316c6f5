/*
 * Turns HTTP requests and window commands into calls on the Lightroom process object and events
 * for the interface. The register functions wire thin lambdas, while the handle functions build
 * the JSON answers and write the log. Requests that touch the process or decode a report go
 * through the blocking pool; the one that only posts an event runs on the I/O thread. The handlers
 * hold copies of the context, so its shared objects live as long as they do.
 */
#include "app/bridge/lr_process_routes.h"

#include "app/http/extract.h"
#include "app/platform/lightroom.h"
#include "app/platform/window_shell.h"
#include "app/runtime/blocking_pool.h"
#include "app/runtime/events.h"
#include "core/support/applog.h"

namespace quillo_tauri::server::bridge {

using nlohmann::json;
using platform::LrProbe;

namespace {

// JSON escaping keeps quotes and line breaks in a catalog name from breaking up the log line: a"b
// becomes "a\"b". Invalid UTF-8 is replaced, where the default handler would throw.
std::string quoted(const std::string& text) {
    return json(text).dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace

// Absent fields take defaults, so {"found":3} decodes to 3 found, nothing missing and an empty
// catalog name. A body that is not an object is an error.
quillo_core::Result<LrOpenResultBody> decode_lr_open_result(const json& body) {
    if (!body.is_object()) return quillo_core::fail("invalid type: {}, expected an object", extract::detail::json_kind(body));
    LrOpenResultBody b;
    b.found = TRY(extract::optional_field<std::uint64_t>(body, "found")).value_or(0);
    b.missing = TRY(extract::optional_list_field<std::string>(body, "missing")).value_or(std::vector<std::string>{});
    b.catalog = TRY(extract::optional_field<std::string>(body, "catalog")).value_or(std::string());
    return b;
}

json handle_lightroom_launch(const LrProcessContext& ctx) {
    // Probed once, so that the branch and the log line rest on the same answer.
    const LrProbe probe = platform::lr_process_probe(*ctx.lr_process);
    if (probe == LrProbe::running) {
        platform::open_in_lr_log("lightroom/launch: Lightroom already running \u2014 brought forward");
        platform::activate_lightroom(ctx.lr_process);
        return {{"already_running", true}, {"ok", true}};
    }
    platform::open_in_lr_log(std::string("lightroom/launch: Lightroom not running (probe ") +
                             (probe == LrProbe::not_running ? "Some(false)" : "None") +
                             ") \u2014 launching without a catalog");
    // Reached for an inconclusive probe as well as for a clear "not running". A returned text is
    // the failure, passed on as "detail" with "ok" false.
    if (auto e = platform::launch_lightroom(*ctx.lr_process, std::nullopt)) {
        platform::open_in_lr_log("lightroom/launch: failed: " + *e);
        return {{"detail", *e}, {"error", "lr_launch_failed"}, {"ok", false}};
    }
    return {{"ok", true}};
}

json handle_lightroom_open_result(const LrProcessContext& ctx, const LrOpenResultBody& body) {
    std::string suffix;
    if (!body.missing.empty()) {
        suffix = " \u2014 ";
        // The log names at most five photos: with seven missing it counts 7 and lists the first
        // five. The event below carries the whole list.
        for (std::size_t i = 0; i < body.missing.size() && i < 5; ++i) suffix += (i ? ", " : "") + body.missing[i];
    }
    platform::open_in_lr_log("plug-in: " + std::to_string(body.found) + " photo(s) found, " +
                             std::to_string(body.missing.size()) + " missing in the open catalog " +
                             quoted(body.catalog) + suffix);
    // A report with nothing missing is only logged. The event bus may be null, and then no event
    // is sent.
    if (!body.missing.empty() && ctx.events)
        ctx.events->send(UIEvent::OpenResult{body.catalog, body.found, body.missing});
    return {{"ok", true}};
}

// `ctx.blocking` is dereferenced during registration and must be set by then, unlike `ctx.events`,
// which is tested at each use.
void register_lr_process_routes(Router& router, const LrProcessContext& ctx) {
    router.post("/lightroom/wake", blocking_handler(*ctx.blocking, [ctx](Request&) {
                    quillo_core::applog::durable(
                        "Lightroom plugin: the user asked to reconnect \u2014 bringing Lightroom to the front");
                    platform::activate_lightroom(ctx.lr_process);
                    return Response::json({{"ok", true}});
                }));
    router.post("/lightroom/launch",
                blocking_handler(*ctx.blocking, [ctx](Request&) { return Response::json(handle_lightroom_launch(ctx)); }));
    router.post("/lightroom/open-result", blocking_handler(*ctx.blocking, [ctx](Request& req) {
                    auto body = extract::json_as<LrOpenResultBody>(req, decode_lr_open_result);
                    // A body that fails to decode is answered with the error's own response,
                    // before anything is logged or sent.
                    if (!body) return body.error().response();
                    return Response::json(handle_lightroom_open_result(ctx, *body));
                }),
                RouteOptions().json());
    router.post("/bring-to-front", sync_handler([ctx](Request&) {
                    if (ctx.events) ctx.events->send(UIEvent::BringToFront{});
                    return Response::json({{"ok", true}});
                }),
                RouteOptions().on_io_thread());
}

void register_lr_process_commands(platform::WindowCommands& commands, const LrProcessContext& ctx) {
    commands.add_async("launch_lr", [ctx](const json&) -> platform::WindowCommandResult {
        // Starts without probing first, unlike the launch route. The optional holds the failure
        // text, so an empty one means success and is answered with null.
        if (auto e = ctx.lr_process->start_detached()) return std::unexpected(*e);
        return json(nullptr);
    });
    commands.add_async("lr_running",
                       [ctx](const json&) -> platform::WindowCommandResult { return json(platform::lr_running(*ctx.lr_process)); });
}

}  // namespace quillo_tauri::server::bridge
