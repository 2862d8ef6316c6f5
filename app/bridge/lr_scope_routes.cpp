/*
 * Answers the HTTP routes that count and show the scope of a Lightroom Classic catalog and page
 * through the photo ids armed for the plug-in. The count and tree handlers first resolve the
 * catalog file, then read it on the blocking pool, and answer failures as JSON with `ok` false.
 * The ids and selection routes use only state held in memory, so they run on the I/O thread.
 * Paging relies on a token: the armed list and its token are read together, and a page is given
 * only while the caller's token matches.
 */
#include "app/bridge/lr_scope_routes.h"

#include <fmt/format.h>

#include "app/analysis/identify_session.h"
#include "app/runtime/plugin_state.h"
#include "app/http/extract.h"
#include "app/lightroom/catalog_services.h"
#include "app/lightroom/lr_scope.h"
#include "app/lightroom/registry.h"
#include "app/runtime/blocking_pool.h"
#include "core/store/lr_collections.h"
#include "core/support/applog.h"

namespace quillo_tauri::server::bridge {

using nlohmann::json;

namespace {

struct ScopeCountBody {
    std::vector<std::string> nodes;
    std::optional<std::string> catalog;
};

// A body that is no object is refused here, and TRY passes a field's own error straight back, so a
// handler sees only a fully decoded body.
quillo_core::Result<ScopeCountBody> decode_scope_count(const json& body) {
    if (!body.is_object())
        return quillo_core::fail("invalid type: {}, expected an object", extract::detail::json_kind(body));
    ScopeCountBody b;
    // An absent `nodes` becomes an empty list, while an absent `catalog` stays unset, which lets
    // catalog_name fall back to the catalog the plug-in reported.
    b.nodes = TRY(extract::optional_list_field<std::string>(body, "nodes")).value_or(std::vector<std::string>{});
    b.catalog = TRY(extract::optional_field<std::string>(body, "catalog"));
    return b;
}

quillo_core::Result<std::vector<std::string>> decode_selection_report(const json& body) {
    if (!body.is_object())
        return quillo_core::fail("invalid type: {}, expected an object", extract::detail::json_kind(body));
    // An absent `uuids` counts as an empty selection, so such a report is still stored and
    // answered with a count of 0.
    return TRY(extract::optional_list_field<std::string>(body, "uuids")).value_or(std::vector<std::string>{});
}

// The name used for the stored-photo lookups: the request's text as sent
// (a blank one stays blank), else the catalog the plug-in reported.
std::string catalog_name(const LightroomContext& ctx, const std::optional<std::string>& requested) {
    if (requested) return *requested;
    return server::bridge::reported_lr_catalog(ctx.plugin.get()).value_or(std::string());
}

// One answer for both the count and the tree, given when no catalog file can be resolved.
const json kNoCatalog = {{"error", "no_catalog"}, {"ok", false}};

json handle_lr_scope_count(const LrScopeContext& ctx, const ScopeCountBody& body) {
    const auto path = lrcat::lrcat_path_for(ctx.lightroom, body.catalog);
    if (!path) return kNoCatalog;
    const std::string name = catalog_name(ctx.lightroom, body.catalog);
    // Starts as a failure and is replaced inside the try. A failure that is returned is answered
    // as "unreadable: ", a throw as "join: ".
    quillo_core::Result<std::pair<std::uint64_t, std::uint64_t>> counted = quillo_core::fail("not read");
    try {
        counted = lrcat::lr_scope_count(ctx.lightroom, *path, lrcat::LrSelection{body.nodes}, name);
    } catch (const std::exception& e) {
        quillo_core::applog::durable(fmt::format("[quillo] lr-scope/count failed: {}", e.what()));
        return {{"error", std::string("join: ") + e.what()}, {"ok", false}};
    }
    // An unreadable catalog is no empty scope.
    if (!counted) return {{"error", "unreadable: " + counted.error().to_string()}, {"ok", false}};
    // The pair holds the total first and the part already done second.
    return {{"count", counted->first}, {"done", counted->second}, {"ok", true}};
}

}  // namespace

std::optional<std::string> lr_scope_ids_page(const LightroomContext& ctx, const std::string& token,
                                             std::uint64_t offset, std::uint64_t limit) {
    std::string armed_token;
    std::shared_ptr<const std::vector<std::string>> ids;
    // The token and the list are taken in one step under the guard, so they belong together. Only
    // the shared pointer is copied: the page is built after the guard is released, and the list
    // stays alive even if another one is armed meanwhile.
    ctx.identify->lr_scope_armed.with([&](const auto& armed) {
        if (!armed) return;
        armed_token = armed->first;
        ids = armed->second;
    });
    if (!ids) return std::nullopt;
    if (armed_token != token) {
        quillo_core::applog::write_stderr(
            fmt::format("[quillo] /lr-scope/ids: jeton périmé ({} demandé, {} armé)\n", token, armed_token));
        return std::nullopt;
    }
    // Zero means no limit was asked for and gives a full page: 0 and 50,000 both become 20,000,
    // while 500 stays 500.
    const std::uint64_t take = limit == 0 || limit > kLrScopePageMax ? kLrScopePageMax : limit;
    std::string page;
    // An offset at or past the end gives an empty page, not none, so a reader that has taken
    // everything gets a 200 and not the 409 of a stale token. It also keeps the sum below from
    // wrapping, since `offset` is now smaller than the list.
    if (offset >= ids->size()) return page;
    // With 45,000 ids, offset 40,000 and a full page, the end is cut from 60,000 to 45,000 and the
    // page holds 5,000 ids.
    const std::size_t end = static_cast<std::size_t>(std::min<std::uint64_t>(ids->size(), offset + take));
    for (std::size_t i = static_cast<std::size_t>(offset); i < end; ++i) {
        // The separator goes before each id but the first, so a page has no trailing newline and
        // pages must be joined with one.
        if (i > offset) page += '\n';
        page += (*ids)[i];
    }
    return page;
}

json handle_lr_scope_tree(const LrScopeContext& ctx, const std::optional<std::string>& catalog) {
    const auto path = lrcat::lrcat_path_for(ctx.lightroom, catalog);
    if (!path) return kNoCatalog;
    const std::string name = catalog_name(ctx.lightroom, catalog);
    const std::set<std::string> stored = lrcat::known_lr_ids(*ctx.lightroom.read_pool, name);
    const std::unordered_set<std::string> known(stored.begin(), stored.end());
    quillo_core::Result<lrcat::LrTree> tree = quillo_core::fail("not read");
    try {
        tree = lrcat::lr_scope_tree_body(*path, known);
    } catch (const std::exception& e) {
        return {{"error", std::string("join: ") + e.what()}, {"ok", false}};
    }
    if (!tree) return {{"error", "unreadable: " + tree.error().to_string()}, {"ok", false}};

    // A smart collection can be resolved only from the members the plug-in
    // uploaded; a collection set holding one is marked dynamic itself.
    bool has_dynamic = false;
    for (const auto& node : tree->collections) has_dynamic = has_dynamic || node.dynamic;
    // A tree without dynamic nodes is resolvable as it stands. With one, collections must be
    // stored under this catalog's name; a blank name or a failed count leaves it unresolvable.
    bool resolvable = !has_dynamic;
    if (has_dynamic && !name.empty()) {
        // The writer lock lasts only for this block and is released before the plug-in's queue is
        // touched.
        auto w = ctx.lightroom.writer->lock();
        auto n = quillo_core::store::lr_collection_count(*w, name);
        resolvable = n && *n > 0;
    }
    // Asks a connected plug-in for its collections without waiting for them: this answer still
    // says `dynamicResolvable` false, and only a later request can find the uploaded members.
    if (!resolvable && lr_is_connected(*ctx.plugin, unix_now()))
        (void)push_action(*ctx.plugin, json{{"type", "sync_collections"}});

    json out = to_json(*tree);
    out["catalog"] = name;
    out["dynamicResolvable"] = resolvable;
    out["ok"] = true;
    return out;
}

void register_lr_scope_routes(Router& router, const LrScopeContext& ctx) {
    // The handlers capture the context by value; its shared pointers keep the state alive after
    // this function has returned.
    router.post("/lr-scope/count", blocking_handler(*ctx.blocking, [ctx](Request& req) {
                    auto body = extract::json_as<ScopeCountBody>(req, decode_scope_count);
                    if (!body) return body.error().response();
                    return Response::json(handle_lr_scope_count(ctx, *body));
                }),
                RouteOptions().json());
    router.get("/lr-scope/tree", blocking_handler(*ctx.blocking, [ctx](Request& req) {
                   auto catalog = extract::query_field<std::string>(req, "catalog");
                   if (!catalog) return catalog.error().response();
                   return Response::json(handle_lr_scope_tree(ctx, *catalog));
               }));
    router.get("/lr-scope/ids", sync_handler([ctx](Request& req) {
                   auto token = extract::query_field<std::string>(req, "token");
                   if (!token) return token.error().response();
                   // The outer result tells whether the query could be read, the inner optional
                   // whether `token` was there at all; hence the double dereference below.
                   if (!*token)
                       return Response::text(400, "Failed to deserialize query string: missing field `token`");
                   auto offset = extract::query_field<std::uint64_t>(req, "offset");
                   if (!offset) return offset.error().response();
                   auto limit = extract::query_field<std::uint64_t>(req, "limit");
                   if (!limit) return limit.error().response();
                   auto page = lr_scope_ids_page(ctx.lightroom, **token, offset->value_or(0), limit->value_or(0));
                   // Nothing armed and a stale token both answer 409; the caller cannot tell them
                   // apart.
                   if (!page) return Response::empty(409);
                   return Response::text(200, std::move(*page));
               }),
               RouteOptions().on_io_thread());
    router.post("/lr-selection/report", sync_handler([ctx](Request& req) {
                    auto uuids = extract::json_as<std::vector<std::string>>(req, decode_selection_report);
                    if (!uuids) return uuids.error().response();
                    // Counted before the list is moved into the shared report.
                    const std::size_t n = uuids->size();
                    ctx.selection->last_lr_selection.set(std::move(*uuids));
                    return Response::json({{"count", n}, {"ok", true}});
                }),
                RouteOptions().json().on_io_thread());
    router.get("/debug/dump-selection", sync_handler([ctx](Request&) {
                   // Cleared before the request is queued. In the other order a quick report could
                   // be wiped, and without clearing, an earlier selection would pass for the
                   // answer to this request.
                   ctx.selection->last_lr_selection.set(std::nullopt);
                   (void)push_action(*ctx.plugin, json{{"type", "dump_selection"}});
                   return Response::json({{"ok", true}});
               }),
               RouteOptions().on_io_thread());
    router.get("/debug/last-selection", sync_handler([ctx](Request&) {
                   auto held = ctx.selection->last_lr_selection.get();
                   // No report yet gives null `uuids`; a reported empty selection gives an empty
                   // list with a count of 0.
                   if (!held) return Response::json({{"reported", false}, {"uuids", nullptr}});
                   return Response::json({{"count", held->size()}, {"reported", true}, {"uuids", *held}});
               }),
               RouteOptions().on_io_thread());
}

}  // namespace quillo_tauri::server::bridge
