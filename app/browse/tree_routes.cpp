/*
 * Answers the taxonomy tree request and registers the browse routes. handle_tree parses the query,
 * then hands over to a blocking task, where tree_body returns a kept answer or scans the database,
 * lets tree_json build the object and stores the serialised text. tree_reply runs the same scan
 * for callers that want the JSON value, without using the kept answers. Both hold the removal gate
 * for the whole read and take it before a reader.
 */
#include "app/browse/tree_routes.h"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "app/browse/answer_cache.h"
#include "app/browse/collection_routes.h"
#include "app/browse/filter_options.h"
#include "app/browse/shots_routes.h"
#include "app/runtime/blocking_pool.h"
#include "app/runtime/gates.h"
#include "app/runtime/settings_mirrors.h"
#include "core/browse/tree_scan.h"
#include "core/support/applog.h"
#include "core/taxonomy/taxonomy_db.h"

namespace quillo_tauri::server::browse {

namespace coll = quillo_core::collections;
using nlohmann::json;

namespace {

json tree_json(const quillo_core::browse::TreeScan& scan) {
    const auto& [rows, tallies] = scan;
    // The sets hold views into the scan's own strings, so the scan must stay alive and unchanged
    // until the counts are read below.
    std::set<std::string_view> species, families, orders, classes;
    json out_rows = json::array();
    for (const auto& r : rows) {
        // A name that is_rank_level accepts is not counted as a species, but its row is still
        // listed and its family, order and class still count.
        if (!r.species.empty() && !quillo_core::rank_level::is_rank_level(r.species)) species.insert(r.species);
        if (!r.family.empty()) families.insert(r.family);
        if (!r.order_name.empty()) orders.insert(r.order_name);
        if (!r.class_name.empty()) classes.insert(r.class_name);
        out_rows.push_back({{"kingdom", r.kingdom},
                            {"phylum", r.phylum},
                            {"className", r.class_name},
                            {"orderName", r.order_name},
                            {"family", r.family},
                            {"genus", r.genus},
                            {"speciesName", r.species},
                            {"vCount", r.v_count},
                            {"uvCount", r.uv_count}});
    }
    // Copied into a vector because the tallies must be reordered by size. The sort is stable, so
    // equal totals keep the order of the tallies: 5, 9, 5 becomes 9, 5, 5 with the first 5 still
    // ahead of the other.
    std::vector<std::pair<std::string, quillo_core::browse::GroupTally>> groups(tallies.begin(), tallies.end());
    std::ranges::stable_sort(groups, [](const auto& a, const auto& b) { return a.second.total > b.second.total; });
    json breakdown = json::array();
    for (const auto& [name, t] : groups)
        breakdown.push_back({{"class", name}, {"vCount", t.reviewed}, {"uvCount", t.to_review}, {"total", t.total}});
    // "classes" is the larger of the distinct class names and the number of tallies: two class
    // names with three tallies give 3.
    return {{"stats",
             {{"species", species.size()},
              {"families", families.size()},
              {"orders", orders.size()},
              {"classes", std::max(classes.size(), tallies.size())}}},
            {"rows", std::move(out_rows)},
            {"classBreakdown", std::move(breakdown)}};
}

}  // namespace

quillo_core::Result<json> tree_reply(const BrowseContext& state, const CardScope& scope,
                                     const coll::GearGroupMap& groups) {
    // Lock order: the removal gate, a reader, then the threshold's own lock
    // for the copy only.
    auto permit = state.gates->removal_gate.read();
    auto reader = state.read_pool->lock();
    const float threshold = state.mirrors->rtdetr_min_confidence.get();
    auto scan = TRY(quillo_core::browse::tree_scan_with(*reader, scope, groups, threshold));
    return tree_json(scan);
}

namespace {

// The serialised answer kept for this generation, or read, serialised and
// kept; a failed scan is the error and is not kept.
quillo_core::Result<std::shared_ptr<const std::string>> tree_body(const BrowseContext& state, const std::string& route,
                                                                   const quillo_core::browse::Params& query,
                                                                   const CardScope& scope,
                                                                   const coll::GearGroupMap& groups) {
    // The gate is taken once (a second shared hold would wait behind a
    // writer queued for the first), and the threshold read once, for the
    // key and the scan alike.
    auto permit = state.gates->removal_gate.read();
    // Without both the cache and the generation counter, each request scans and nothing is stored.
    const bool keep = state.answers && state.data_gen;
    // Read before the scan, so a body is filed under the generation its scan started from. Read
    // afterwards, it could label older data with a newer number.
    const std::uint64_t generation = keep ? state.data_gen->generation() : 0;
    const float threshold = state.mirrors->rtdetr_min_confidence.get();
    // The key is built from the query, not from scope or groups, so a caller must pass a scope and
    // groups derived from this same query; otherwise different answers would share one key.
    const std::string key = answer_key(route, query, threshold);
    // A hit returns before a reader is taken from the pool.
    if (keep)
        if (auto hit = state.answers->trees.get(key, generation)) return hit;
    auto reader = state.read_pool->lock();
    auto scan = TRY(quillo_core::browse::tree_scan_with(*reader, scope, groups, threshold));
    // The replace handler writes U+FFFD for bytes that are not valid UTF-8; the default handler
    // would throw and lose the whole answer.
    auto body =
        std::make_shared<const std::string>(tree_json(scan).dump(-1, ' ', false, json::error_handler_t::replace));
    if (keep) state.answers->trees.put(key, generation, body, body->size());
    return body;
}

}  // namespace

void handle_tree(const BrowseContext& state, Request& req, Responder res) {
    CardScope scope = CardScope::from_params(req.query);
    coll::GearGroupMap groups;
    if (auto it = req.query.find("groups"); it != req.query.end()) groups = coll::GearGroupMap::from_json(it->second);
    // The task captures its own copies of the query, scope and groups, so it does not depend on
    // req, which is only a reference here.
    state.blocking->spawn(res, [state, query = req.query, scope = std::move(scope), groups = std::move(groups), res] {
        try {
            auto body = tree_body(state, "/tree", query, scope, groups);
            if (body) {
                res.send(json_body(**body));
                return;
            }
            // A failed scan is not an empty tree: the view must not read a
            // database failure as "no animals". The database's text stays
            // in the log.
            quillo_core::applog::durable(fmt::format("tree scan failed: {}", body.error().to_string()));
            res.send(Response::json({{"error", "tree scan failed"}}, 500));
        } catch (const std::exception& ex) {
            // A thrown failure, unlike an error returned by the scan, lands here, so the request
            // still gets a reply.
            quillo_core::applog::durable(fmt::format("tree task failed: {}", ex.what()));
            res.send(Response::json({{"error", "tree task failed"}}, 500));
        }
    });
}

void register_routes(Router& router, const BrowseContext& state) {
    // The handler holds its own copy of the context and does not rely on the reference passed in.
    router.get("/tree", [state](Request& req, Responder res) { handle_tree(state, req, res); });
    register_shot_routes(router, state);
    register_collection_routes(router, state);
    router.get("/filter/options", [state](Request& req, Responder res) { handle_filter_options(state, req, res); });
}

}  // namespace quillo_tauri::server::browse
