/*
 * Reports and clears the keyword backlog, shows how the last replay stands, and takes in what the
 * plug-in read from a photo. The backlog lives in the store, so listing and clearing it run on the
 * blocking pool. The replay tracker and the reported keywords live in memory, in the plug-in state
 * shared with the rest of the server, and are reached under that state's mutexes. Request bodies
 * are decoded before a handler touches either.
 */
#include "app/keywords/pending_routes.h"

#include <chrono>

#include <fmt/format.h>

#include "app/http/extract.h"
#include "app/runtime/blocking_pool.h"
#include "app/runtime/plugin_state.h"
#include "core/sources/source_health.h"
#include "core/store/pending_keywords.h"
#include "core/support/applog.h"

namespace quillo_tauri::server::keywords {

using nlohmann::json;
namespace store = quillo_core::store;

namespace {

// The probes of the banner are bounded, so a slow volume cannot hold it.
constexpr auto kReachabilityWait = std::chrono::milliseconds(150);

// Works in three steps: read the rows, probe their catalog files, build the reply. A failed read
// is logged and then answered like an empty backlog, with no catalogs and both totals at 0.
json backlog(const KeywordsContext& ctx, quillo_core::source_health::Reachability& reach) {
    std::vector<store::BacklogCatalog> rows;
    {
        // The read connection is given back at the end of this block, so the wait on the volumes
        // below does not keep it from other readers.
        auto r = ctx.read_pool->lock();
        auto got = store::backlog_by_catalog(*r);
        if (got)
            rows = std::move(*got);
        else
            quillo_core::applog::write_stderr("[quillo] /pending-keywords: " + got.error().to_string() + "\n");
    }
    std::vector<std::string> roots;
    for (const auto& c : rows)
        if (c.path && !c.path->empty()) roots.push_back(*c.path);
    // One refresh covers all the paths, so the wait is asked for once and not once per catalog.
    // The loop below then reads the results it left in `reach`.
    if (!roots.empty()) reach.refresh(roots, kReachabilityWait);
    json catalogs = json::array();
    std::int64_t photos = 0, ops = 0;
    for (const auto& c : rows) {
        // A catalog with no path, or an empty one, was left out of the probe and counts as
        // unreachable without asking.
        const bool reachable = c.path && !c.path->empty() && reach.reachable(*c.path);
        catalogs.push_back({{"name", c.name},
                            {"path", c.path ? json(*c.path) : json(nullptr)},
                            {"reachable", reachable},
                            {"photos", c.photos},
                            {"ops", c.ops}});
        // The totals are plain sums over the catalogs: 3 photos with 5 operations and 2 photos
        // with 4 give totalPhotos 5 and totalOps 9.
        photos += c.photos;
        ops += c.ops;
    }
    return {{"catalogs", std::move(catalogs)}, {"totalPhotos", photos}, {"totalOps", ops}};
}

// Copies the tracker under its mutex and builds the JSON from the copy, so the counts and
// `settled` describe one moment. The answer is JSON null while there is no tracker.
json flush_status(bridge::PluginState& plugin) {
    std::optional<bridge::FlushTrack> t;
    {
        std::lock_guard lock(plugin.deliveries_mu);
        t = plugin.deliveries.flush;
    }
    if (!t) return nullptr;
    return {{"catalog", t->catalog}, {"replayed", t->replayed}, {"confirmed", t->confirmed},
            {"missing", t->missing},  {"parked", t->parked},     {"settled", t->settled()}};
}

// Without a catalog name the whole backlog goes. The writer lock is held until the reply is made,
// and a failure answers with 0 deleted and the error text.
json clear(const KeywordsContext& ctx, const std::optional<std::string>& catalog) {
    auto w = ctx.writer->lock();
    auto deleted = store::clear_backlog(*w, catalog);
    if (!deleted) {
        quillo_core::applog::write_stderr(
            fmt::format("[quillo] pending_keywords clear rebuild error: {}\n", deleted.error().to_string()));
        return {{"ok", false}, {"deleted", 0}, {"error", deleted.error().to_string()}};
    }
    return {{"ok", true}, {"deleted", *deleted}};
}

struct ReportKwBody {
    std::string lr_id;
    std::vector<std::string> keywords;
    std::optional<json> fields;
};

// The first field that does not decode ends the decoding with its error. Only lr_id is required:
// missing keywords give an empty list, and `fields` is kept as raw JSON without looking inside.
quillo_core::Result<ReportKwBody> decode_report(const json& body) {
    ReportKwBody b;
    b.lr_id = TRY(extract::field<std::string>(body, "lr_id"));
    if (auto k = TRY(extract::optional_list_field<std::string>(body, "keywords"))) b.keywords = std::move(*k);
    b.fields = TRY(extract::optional_field<json>(body, "fields"));
    return b;
}

}  // namespace

void register_pending_routes(Router& router, const KeywordsContext& ctx,
                             std::shared_ptr<quillo_core::source_health::Reachability> reachability) {
    // The handler holds its own share of `reachability`, which keeps the probe results alive
    // between requests.
    router.get("/pending-keywords", blocking_handler(*ctx.blocking, [ctx, reachability](Request&) {
                   return Response::json(backlog(ctx, *reachability));
               }));
    router.get("/pending-keywords/flush-status",
               sync_handler([plugin = ctx.plugin](Request&) { return Response::json(flush_status(*plugin)); }),
               RouteOptions().on_io_thread());
    router.post("/pending-keywords/clear",
                extract::with_json<std::optional<std::string>>(
                    [](const json& body) { return extract::optional_field<std::string>(body, "catalog"); },
                    [ctx](Request& req, std::optional<std::string> catalog, Responder res) {
                        // The body is already decoded here. Only the store write moves to the
                        // blocking pool, which takes over the responder and its own copy of the
                        // catalog name.
                        blocking_handler(*ctx.blocking, [ctx, catalog](Request&) {
                            return Response::json(clear(ctx, catalog));
                        })(req, std::move(res));
                    }),
                RouteOptions().json());
    router.post("/lr-keywords/report",
                extract::with_json<ReportKwBody>(decode_report,
                                                 [plugin = ctx.plugin](Request&, ReportKwBody b, Responder res) {
                                                     // Counted before the list is moved into the shared
                                                     // map, since its size cannot be relied on
                                                     // afterwards.
                                                     const std::size_t count = b.keywords.size();
                                                     {
                                                         std::lock_guard lock(plugin->reported_keywords_mu);
                                                         // A new report replaces the photo's earlier list, so
                                                         // a report without keywords leaves an empty list in
                                                         // its place.
                                                         plugin->reported_keywords[b.lr_id] = std::move(b.keywords);
                                                     }
                                                     // A report without fields leaves those of an earlier
                                                     // report untouched. The two mutexes are taken one
                                                     // after the other, never together, so their order
                                                     // cannot cause a deadlock here.
                                                     if (b.fields) {
                                                         std::lock_guard lock(plugin->reported_fields_mu);
                                                         plugin->reported_fields[b.lr_id] = std::move(*b.fields);
                                                     }
                                                     res.send(Response::json(
                                                         {{"ok", true}, {"lr_id", b.lr_id}, {"count", count}}));
                                                 }),
                RouteOptions().json());
}

}  // namespace quillo_tauri::server::keywords
