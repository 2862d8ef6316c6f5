/*
 * Moves plug-in actions that ran out of deliveries into the pending_keywords table, from which the
 * banner flush later replays them. The parking pass first tells the listener, then gathers the
 * live operations of the same photos from the queue, settles the running flush, and finally writes
 * rows and marks in one pass over two lists sorted by send order. The queue lock, the deliveries
 * lock and the writer lock are taken one after another, each in its own scope, so none is held
 * while the next is acquired here.
 */
#include "app/keywords/park_unconfirmed.h"

#include <algorithm>
#include <limits>
#include <map>
#include <set>

#include <fmt/format.h>

#include "app/bridge/backlog_rows.h"
#include "app/keywords/delivery_state.h"
#include "core/keywords/parked_fate.h"
#include "core/store/pending_keywords.h"
#include "core/support/applog.h"
#include "core/text/text.h"

namespace quillo_tauri::server::keywords {

using nlohmann::json;
namespace bridge = server::bridge;

namespace {

// Invalid UTF-8 in a name is replaced instead of making dump throw, so one bad name cannot stop a
// whole parking pass.
std::string dump(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

// Starting from json::array() makes an empty list come out as "[]"; a default json value would
// print "null", which the flush does not accept as a list.
std::string names_json(const std::vector<std::string>& names) {
    json arr = json::array();
    for (const auto& n : names) arr.push_back(n);
    return dump(arr);
}

}  // namespace

std::optional<ParkedRow> parked_row_of(const json& action, std::string_view current_root) {
    const std::string type = action.value("type", "");
    if (type == "write_keywords") return ParkedRow{"write", names_json(bridge::keywords_of(action))};
    if (type == "remove_keywords") {
        auto names = bridge::keywords_of(action);
        const std::string root = action.value("root", "");
        const auto trim = [](std::string_view s) { return quillo_core::taxonomy::trim_unicode(s); };
        // With an action root of "Birds " and a current root of "Birds" the trimmed texts match
        // and the names are stored plain. With a root that has since changed, the action's own
        // root travels with the names, and the flush gets it back through unpark_root.
        if (trim(root) != trim(current_root)) names = quillo_core::keywords::park_with_root(root, std::move(names));
        return ParkedRow{"remove", names_json(names)};
    }
    if (type == "rewrite_keywords") {
        // The rewrite record, keys in the order its reader expects.
        nlohmann::ordered_json wire;
        // A key missing from the action becomes an empty array, so the record has all its keys
        // whatever the action carried.
        for (const char* key : {"keywords", "roots", "chains", "groups", "leaves"})
            wire[key] = action.contains(key) ? action.at(key) : json::array();
        // The flush tests whether this list is empty to decide if a replanned rewrite includes
        // unsent boxes, so it has to survive parking.
        wire["mark"] = action.contains("mark") ? action.at("mark") : json::array();
        return ParkedRow{"rewrite", wire.dump(-1, ' ', false, json::error_handler_t::replace)};
    }
    // These two kinds store no names, because the flush rebuilds them from the photo's state at
    // that time.
    if (type == "write_location") return ParkedRow{"location", "[]"};
    if (type == "write_fields") return ParkedRow{"fields", "[]"};
    return std::nullopt;
}

std::vector<json> park_unconfirmed_keywords_ordered(const KeywordsContext& ctx,
                                                    std::vector<bridge::UnconfirmedAction> actions,
                                                    std::vector<bridge::LiveOp> live_ops) {
    // Without an action to park, nothing happens at all: live operations alone leave no marks,
    // since there is no row they could be newer than.
    if (actions.empty()) return {};

    // 1. The listener learns of them before any lock is taken.
    std::vector<json> all;
    for (const auto& a : actions) all.push_back(a.action);
    if (ctx.keyword_delivery)
        if (auto listener = ctx.keyword_delivery->parked_listener()) listener(all);

    // 2-3. Keyword actions of these photos still waiting in the queue come after everything.
    std::set<std::string, std::less<>> photos;
    for (const auto& a : actions) photos.insert(a.action.value("lr_id", ""));
    {
        std::lock_guard lock(ctx.plugin->queue_mu);
        for (const auto& q : ctx.plugin->pending_actions) {
            const auto op = bridge::keyword_op_of(q);
            if (op.empty() || !photos.contains(q.value("lr_id", ""))) continue;
            // The largest possible send order puts operations still in the queue behind those
            // already handed out. A rewrite is recorded without names.
            live_ops.push_back({q.value("lr_id", ""), std::string(op), std::numeric_limits<std::uint64_t>::max(),
                                op == "rewrite" ? std::vector<std::string>{} : bridge::keywords_of(q)});
        }
    }
    // 4.
    {
        std::lock_guard lock(ctx.plugin->deliveries_mu);
        // This settles the earlier flush's rows in memory; they are deleted at the end, once the
        // new rows are in, so the operation is on disk throughout.
        bridge::settle_flush(ctx.plugin->deliveries, all, bridge::FlushOutcome::Parked);
    }
    // 5.
    std::vector<std::string> examples;
    for (const auto& a : actions)
        if (examples.size() < 5 && a.action.contains("lr_id")) examples.push_back(a.action.value("lr_id", ""));
    std::string eg;
    for (const auto& e : examples) eg += (eg.empty() ? "" : ", ") + e;
    quillo_core::applog::durable(fmt::format(
        "[keywords] {} keyword action(s) parked for the sync banner (not confirmed by Lightroom), e.g. {}",
        actions.size(), eg));

    // 6.
    const std::string root = ctx.naming->keyword_root_node.get();
    // The sort is stable because equal orders occur: queued operations all share the maximum and
    // must keep their queue order.
    std::stable_sort(actions.begin(), actions.end(),
                     [](const auto& a, const auto& b) { return a.send_order < b.send_order; });
    std::stable_sort(live_ops.begin(), live_ops.end(),
                     [](const auto& a, const auto& b) { return a.send_order < b.send_order; });

    // 7-9. One numbered pass: marks and rows interleave in send order.
    std::vector<json> not_parked;
    {
        auto w = ctx.writer->lock();
        std::map<std::string, std::string, std::less<>> parked;  // photo -> catalog
        std::size_t cursor = 0;
        // Writes marks for the live operations sent before `order`, advancing a cursor so that
        // each is looked at once. With actions sent at 3 and 7 and a live operation at 5, all for
        // one photo, the sequence is row, mark, row: the mark is newer than the first row and
        // older than the second. An operation whose photo has no row yet in this pass gets no
        // mark.
        auto mark_before = [&](std::uint64_t order, bool all_left) {
            for (; cursor < live_ops.size() && (all_left || live_ops[cursor].send_order < order); ++cursor) {
                const auto& op = live_ops[cursor];
                if (auto it = parked.find(op.lr_id); it != parked.end())
                    quillo_core::store::insert_live_mark(*w, op.lr_id, it->second, op.op, op.names);
            }
        };
        for (const auto& a : actions) {
            mark_before(a.send_order, false);
            auto row = parked_row_of(a.action, root);
            if (!row) continue;
            const std::string photo = a.action.value("lr_id", "");
            std::string catalog;
            // A photo that is not in the table, or a failed read, leaves the catalog empty, and
            // the row is stored under that empty name.
            if (auto r = w->query_row("SELECT COALESCE(catalog, '') FROM images WHERE lr_id = ?",
                                      quillo_core::db::params(photo));
                r && *r)
                catalog = (*r)->str(0);
            quillo_core::applog::write_stderr(fmt::format(
                "[quillo] keyword {} for {} unconfirmed after {} deliveries → pending_keywords\n", row->op, photo,
                bridge::kMaxDeliveries));
            auto inserted = quillo_core::store::insert_pending_keyword(*w, photo, catalog, row->op, row->keywords);
            if (!inserted) {
                // Never silently lost: logged, and handed to the plug-in again.
                quillo_core::applog::durable(fmt::format("[keywords] keyword {} for {} not parked ({}): {}", row->op,
                                                         photo, inserted.error().to_string(), row->keywords));
                not_parked.push_back(a.action);
                continue;
            }
            // Set only after a successful insert, so later live operations leave no mark for a row
            // that does not exist.
            parked[photo] = catalog;
        }
        // The order argument is ignored here; every remaining operation, queued ones included, is
        // handled.
        mark_before(0, true);
    }
    for (const auto& a : not_parked) bridge::push_action(*ctx.plugin, a);
    // Replayed rows whose actions were parked again as new rows leave now.
    bridge::retire_settled_rows(*ctx.plugin, *ctx.writer);
    return not_parked;
}

}  // namespace quillo_tauri::server::keywords
