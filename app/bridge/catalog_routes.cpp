/*
 * Turns catalog state into JSON for four routes, each run through blocking_handler. The handlers
 * take a context and plain values and return JSON, so the registration at the end only decodes
 * requests and wraps answers. Relinking is the handler that writes: it checks the path, records
 * whether the file is reachable, stores the path, and only then updates the copy in the plug-in
 * state. A refused relink is an ordinary JSON answer with "ok" false and an "error" text.
 */
#include "app/runtime/plugin_state.h"
#include "app/bridge/catalog_routes.h"

#include <cmath>
#include <filesystem>

#include <fmt/format.h>

#include "app/analysis/identify_session.h"
#include "app/batch/plugin_link.h"
#include "app/http/extract.h"
#include "app/images/display.h"
#include "app/lightroom/registry.h"
#include "app/runtime/blocking_pool.h"
#include "app/runtime/gates.h"
#include "app/sources/source_list.h"
#include "core/sources/scan_log.h"
#include "core/sources/source_health.h"
#include "core/store/catalogs.h"
#include "core/support/applog.h"

namespace quillo_tauri::server::bridge {

using nlohmann::json;
using nlohmann::ordered_json;
namespace fs = std::filesystem;

namespace {

struct RelinkBody {
    std::string name;
    std::string path;
};

quillo_core::Result<RelinkBody> decode_relink(const json& body) {
    if (!body.is_object())
        return quillo_core::fail("invalid type: {}, expected an object", extract::detail::json_kind(body));
    RelinkBody b;
    b.name = TRY(extract::field<std::string>(body, "name"));
    b.path = TRY(extract::field<std::string>(body, "path"));
    return b;
}

}  // namespace

json handle_catalogs(const CatalogRoutesContext& ctx) {
    const source::SourceList list = source::build_source_list(ctx.sources, *ctx.db_fatal);
    // This answer has no "active" member at all, unlike the normal one, where "active" is present
    // and null when no catalog was reported.
    if (list.db_fatal) return {{"catalogs", json::array()}, {"dbFatal", true}};
    const auto reported = lr_catalog_name(ctx.sources);
    return {{"catalogs", list.entries}, {"active", reported ? json(*reported) : json(nullptr)}};
}

ordered_json handle_remove_progress(const SourcesContext& state) {
    const RemovalProgress p = state.gates->removal_progress.get();
    // ordered_json keeps insertion order while plain json sorts its keys, so the order of these
    // assignments is the order sent.
    ordered_json out;
    out["active"] = p.active;
    out["target"] = p.target;
    out["phase"] = p.phase;
    out["done"] = p.done;
    out["total"] = p.total;
    return out;
}

std::int64_t coverage_percent(std::uint64_t previews, std::uint64_t total) {
    // 0 of 0 would otherwise be NaN, for which llround gives no defined value. For other totals, 1
    // of 8 is 12.5 and gives 13, and 1 of 3 gives 33.
    if (total == 0) return 0;
    return static_cast<std::int64_t>(
        std::llround(static_cast<double>(previews) * 100.0 / static_cast<double>(total)));
}

json handle_preview_coverage(const SourcesContext& state) {
    const auto path = lr_catalog_path(state);
    if (!path) return {{"available", false}};
    const auto counted = images::preview_coverage(*path);
    // A cache that cannot be counted gets the same answer as no reported catalog, so the caller
    // cannot tell the two apart.
    if (!counted) return {{"available", false}};
    const auto [previews, total] = *counted;
    return {{"available", true}, {"previews", previews}, {"total", total}, {"pct", coverage_percent(previews, total)}};
}

json handle_catalog_relink(const SourcesContext& state, const std::string& name, const std::string& sent) {
    if (name.empty() || sent.empty()) return {{"ok", false}, {"error", "missing name or path"}};
    // The path kept is the one checked: a blank around it would make every
    // later open of the stored path fail.
    const std::optional<std::string> checked = lrcat::checked_catalog_path(sent);
    if (!checked || !fs::path(*checked).is_absolute()) return {{"ok", false}, {"error", "not_a_catalog"}};
    const std::string& path = *checked;
    std::error_code ec;
    // The error_code overload gives false for a path it cannot query instead of throwing. The
    // result is recorded and returned as "reachable", but it does not stop the relink.
    const bool exists = fs::exists(path, ec);
    state.reachability->record(path, exists);
    {
        auto w = state.writer->lock();
        // A relink that did not store must not pass for one: the orphan
        // routes open the stored path, not the one sent.
        if (auto stored = quillo_core::store::relink_source(w.conn(), name, path); !stored)
            return {{"ok", false}, {"error", stored.error().to_string()}};
    }
    if (state.plugin) {
        // Reached only after the store succeeded and with the writer lock already released, so the
        // two locks are not nested. The name must match exactly: relinking a catalog other than
        // the reported one leaves the reported path alone.
        std::lock_guard lock(state.plugin->heartbeat_mu);
        if (state.plugin->lr_catalog == name) state.plugin->lr_catalog_path = path;
    }
    quillo_core::applog::write_stderr(fmt::format("[quillo] relinked catalog {} → {} (exists={})\n",
                                                  quillo_core::debug_quoted(name), path, exists));
    return {{"ok", true}, {"name", name}, {"path", path}, {"reachable", exists}};
}

void register_catalog_routes(Router& router, const CatalogRoutesContext& ctx) {
    router.get("/catalogs", blocking_handler(*ctx.sources.blocking,
                                             [ctx](Request&) { return Response::json(handle_catalogs(ctx)); }));
    router.get("/catalog/remove-progress", blocking_handler(*ctx.sources.blocking, [state = ctx.sources](Request&) {
                   Response r = Response::json(json::object());
                   // The body is written separately because passing the ordered object through
                   // plain json would sort its keys. The replace handler turns invalid UTF-8 in a
                   // text such as the target into a replacement character, where the default would
                   // throw.
                   r.body = handle_remove_progress(state).dump(-1, ' ', false, json::error_handler_t::replace);
                   return r;
               }),
               RouteOptions().light());
    router.get("/catalog/preview-coverage", blocking_handler(*ctx.sources.blocking, [state = ctx.sources](Request&) {
                   return Response::json(handle_preview_coverage(state));
               }));
    // The lambda keeps its own copy of the context, so it does not depend on the caller's
    // reference after registration. A body that does not decode is answered with the extractor's
    // error and never reaches the handler.
    router.post("/catalog/relink", blocking_handler(*ctx.sources.blocking, [state = ctx.sources](Request& req) {
                    auto body = extract::json_as<RelinkBody>(req, decode_relink);
                    if (!body) return body.error().response();
                    return Response::json(handle_catalog_relink(state, body->name, body->path));
                }),
                RouteOptions().json());
}

}  // namespace quillo_tauri::server::bridge
