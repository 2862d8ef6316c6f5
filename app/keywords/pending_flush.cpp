/*
 * Replays the parked rows of one catalog to the plug-in. A flush reads the rows and the live
 * marks, lets outcome_of turn each row into an action or a reason to discard it, installs a
 * tracker and then queues the actions. Discarded rows are deleted at the end of the flush, while
 * sent ones stay in the table until the tracker reports them settled. An HTTP route runs this on
 * the blocking pool and returns the counts as JSON.
 */
#include "app/keywords/pending_flush.h"

#include <map>
#include <set>
#include <variant>

#include <fmt/format.h>

#include "app/bridge/backlog_rows.h"
#include "app/bridge/lr_write.h"
#include "app/runtime/plugin_state.h"
#include "app/http/extract.h"
#include "app/keywords/delivery.h"
#include "app/keywords/keyword_rewrite.h"
#include "app/runtime/blocking_pool.h"
#include "core/keywords/parked_fate.h"
#include "core/metadata/keyword_rewrite/keyword_rewrite.h"
#include "core/store/pending_keywords.h"
#include "core/support/applog.h"
#include "core/text/text.h"

namespace quillo_tauri::server::keywords {

using nlohmann::json;
namespace kw = quillo_core::keywords;
namespace store = quillo_core::store;

namespace {

std::string dump(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

// Reads all or nothing: text that does not parse, is not an array or holds a single non-string
// element gives an empty list. For example, ["Wren", 3] yields no names, not just "Wren", and
// outcome_of drops a row left without names.
std::vector<std::string> string_array(std::string_view text) {
    auto j = json::parse(text, nullptr, false);
    std::vector<std::string> out;
    if (!j.is_array()) return out;
    for (const auto& e : j) {
        if (!e.is_string()) return {};
        out.push_back(e.get<std::string>());
    }
    return out;
}

// Sends the parked record as it stands. `mark` goes along because the confirmation uses the
// action's box ids to mark them written.
json rewrite_action(const std::string& lr_id, const quillo_core::keyword_rewrite::RewriteWire& w) {
    return {{"type", "rewrite_keywords"}, {"lr_id", lr_id}, {"keywords", w.keywords}, {"roots", w.roots},
            {"chains", w.chains},         {"groups", w.groups}, {"leaves", w.leaves},  {"mark", w.mark}};
}

// What one row becomes: an action to send, or nothing (superseded or
// unreadable: the row leaves).
struct RowOutcome {
    // Superseded and Drop both delete the row, but only Superseded is counted in the report.
    enum class Kind { Send, Drop, Superseded } kind = Kind::Drop;
    json action;
};

RowOutcome outcome_of(const KeywordsContext& ctx, const store::PendingRow& row, const store::LiveMarks& marks,
                      const std::string& root) {
    using Kind = RowOutcome::Kind;
    // Static so that photo_marks can refer to an empty list without copying the marks of photos
    // that have some.
    static const std::vector<store::LiveMark> kNone;
    auto m = marks.find(row.lr_id);
    const auto& photo_marks = m == marks.end() ? kNone : m->second;

    if (row.op == "fields" || row.op == "location") {
        // Rebuilt from the photo's present state; live marks play no part.
        const BridgeContext bctx(ctx);
        auto a = row.op == "fields" ? bridge::lr_fields_action(bctx, row.lr_id, nullptr)
                                    : bridge::lr_location_action(bctx, row.lr_id);
        // Nothing left to send for the photo counts as superseded, so the row leaves the table.
        if (!a) return {Kind::Superseded, {}};
        return {Kind::Send, std::move(*a)};
    }
    if (row.op == "rewrite") {
        auto wire = quillo_core::keyword_rewrite::RewriteWire::from_json(row.keywords);
        if (!wire) return {Kind::Drop, {}};
        auto fate = kw::parked_fate(row.id, "rewrite", {}, photo_marks);
        if (std::holds_alternative<kw::fate::Superseded>(fate)) return {Kind::Superseded, {}};
        // The record's non-empty mark list stands for the job's include_unsent choice, which is
        // not stored separately; passing it on keeps the new plan to the same scope.
        if (std::holds_alternative<kw::fate::Replan>(fate)) {
            // Later live writes changed the photo: its rewrite is planned again from what it holds now.
            auto a = keyword_rewrite::replan_for_flush(ctx, row.lr_id, row.catalog, !wire->mark.empty());
            if (!a) return {Kind::Superseded, {}};
            return {Kind::Send, std::move(*a)};
        }
        return {Kind::Send, rewrite_action(row.lr_id, *wire)};
    }
    // The root is set only when the row was parked with one; it is split off first so that
    // parked_fate compares plain names.
    auto [parked_root, names] = kw::unpark_root(string_array(row.keywords));
    if (names.empty()) return {Kind::Drop, {}};
    auto fate = kw::parked_fate(row.id, row.op, names, photo_marks);
    if (std::holds_alternative<kw::fate::Superseded>(fate)) return {Kind::Superseded, {}};
    // Part of the row is still due: if the fate leaves "Wren" out of "Robin" and "Wren", only
    // "Wren" is sent.
    if (auto* t = std::get_if<kw::fate::Trimmed>(&fate)) names = std::move(t->names);
    if (row.op == "remove") {
        json a = {{"type", "remove_keywords"}, {"lr_id", row.lr_id}, {"keywords", names}};
        // A root stored with the row wins over the current one, since the names were written under
        // it. An empty root is left out of the action, which parked_row_of reads back as an empty
        // string if the action is parked again.
        const std::string r = parked_root ? *parked_root : std::string(quillo_core::taxonomy::trim_unicode(root));
        if (!r.empty()) a["root"] = r;
        return {Kind::Send, std::move(a)};
    }
    return {Kind::Send, {{"type", "write_keywords"}, {"lr_id", row.lr_id}, {"keywords", names}}};
}

}  // namespace

// Fails only when the live marks cannot be loaded, and then before anything is queued or deleted,
// because rows replayed without their marks could undo newer operations. A failed read of the rows
// is logged and the flush goes on with none.
quillo_core::Result<FlushReport> flush_pending_keywords(const KeywordsContext& ctx, const std::string& catalog) {
    // 1-2. The catalog's rows and the live marks sent since they were parked.
    std::vector<store::PendingRow> rows;
    store::LiveMarks marks;
    {
        auto w = ctx.writer->lock();
        auto r = store::pending_rows_of(*w, catalog);
        if (!r)
            quillo_core::applog::write_stderr(
                fmt::format("[quillo] pending_keywords query_map error: {}\n", r.error().to_string()));
        else
            rows = std::move(*r);
    }
    {
        // Marks are read after the rows, so a mark added between the two locks is still seen. A
        // row parked in that gap is not in `rows` and waits for the next flush.
        auto w = ctx.writer->lock();
        marks = TRY_CTX("load live marks", store::load_live_marks(*w, catalog));
    }

    // 3-4. Each row's fate.
    const std::string root = ctx.naming->keyword_root_node.get();
    FlushReport report;
    std::vector<json> actions;
    std::vector<std::int64_t> gone;
    // Counts the actions sent per photo, which the tracker takes as its outstanding answers. A
    // photo with one write row and one remove row adds 2 to ops, 1 to photos and has 2
    // outstanding.
    std::map<std::string, std::uint64_t, std::less<>> per_photo;
    std::map<std::string, std::vector<std::int64_t>, std::less<>> replayed_rows;
    for (const auto& row : rows) {
        auto o = outcome_of(ctx, row, marks, root);
        switch (o.kind) {
            // Falls through on purpose: a superseded row is counted, then deleted like a dropped
            // one.
            case RowOutcome::Kind::Superseded: ++report.superseded; [[fallthrough]];
            case RowOutcome::Kind::Drop: gone.push_back(row.id); break;
            case RowOutcome::Kind::Send:
                ++report.ops;
                ++per_photo[row.lr_id];
                replayed_rows[row.lr_id].push_back(row.id);
                actions.push_back(std::move(o.action));
                break;
        }
    }
    report.photos = per_photo.size();

    // 5. The tracker goes in before the actions, so that no answer to them is missed.
    {
        std::lock_guard lock(ctx.plugin->deliveries_mu);
        bridge::FlushTrack t;
        t.catalog = catalog;
        t.outstanding = per_photo;
        t.replayed = report.ops;
        t.rows = std::move(replayed_rows);
        if (ctx.plugin->deliveries.flush)  // rows of the last flush already settled still leave
            t.settled_rows = std::move(ctx.plugin->deliveries.flush->settled_rows);
        ctx.plugin->deliveries.flush = std::move(t);
    }
    push_plugin_actions(ctx, std::move(actions));

    // 6-7.
    std::uint64_t waiting = 0;
    {
        auto r = ctx.read_pool->lock();
        // The count still includes this catalog's rows, as none has been deleted yet, so they are
        // subtracted: 12 in the table and 5 read here leave 7. The comparison keeps the unsigned
        // subtraction from wrapping when the table has shrunk meanwhile.
        if (auto n = r->query_i64("SELECT COUNT(*) FROM pending_keywords"); n && *n && **n > 0)
            waiting = static_cast<std::uint64_t>(**n) > rows.size() ? static_cast<std::uint64_t>(**n) - rows.size() : 0;
    }
    quillo_core::applog::durable(fmt::format(
        "[keywords] banner flush {}: {} op(s) for {} photo(s) handed to Lightroom, {} superseded by a newer op "
        "(not replayed), {} op(s) still waiting for other catalogs",
        dump(json(catalog)), report.ops, report.photos, report.superseded, waiting));

    // 8. Superseded and unreadable rows leave now; replayed ones once settled.
    bridge::retire_pending_rows(*ctx.writer, gone);
    return report;
}

// A failure is reported in the body, as ok false with the error text, so the caller has to look at
// `ok` before reading the counts.
json flush_reply(const quillo_core::Result<FlushReport>& report) {
    if (!report) return {{"ok", false}, {"error", report.error().to_string()}};
    return {{"ok", true}, {"ops", report->ops}, {"photos", report->photos}, {"superseded", report->superseded}};
}

// The context and the catalog are captured by value, so the shared state and the name outlive this
// handler while the work waits for a pool thread.
void register_flush_route(Router& router, const KeywordsContext& ctx) {
    router.post("/pending-keywords/flush",
                extract::with_json<std::string>(
                    [](const json& body) { return extract::field<std::string>(body, "catalog"); },
                    [ctx](Request& req, std::string catalog, Responder res) {
                        blocking_handler(*ctx.blocking, [ctx, catalog](Request&) {
                            return Response::json(flush_reply(flush_pending_keywords(ctx, catalog)));
                        })(req, std::move(res));
                    }),
                RouteOptions().json());
}

}  // namespace quillo_tauri::server::keywords
