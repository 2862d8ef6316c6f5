/*
 * Serves the stacks routes by reading the request in the handler and running the database work as
 * a job on the blocking pool, which sends the reply. Listing and cover choice both get their
 * stacks from current_for_gap and so share its cache, while exclusions are written without looking
 * at any index. The two writes each take the writer lock and one transaction, so an early return
 * through TRY leaves the tables as they were. A failed index computation never fails the listing:
 * it is answered as an empty list with an error word.
 */
#include "app/stacks/routes.h"

#include <fmt/format.h>

#include "app/http/extract.h"
#include "app/runtime/blocking_pool.h"
#include "app/runtime/gates.h"
#include "app/stacks/stack_index.h"
#include "app/stacks/stacks_state.h"
#include "core/stacks/readiness.h"
#include "core/migrations/settings.h"
#include "core/support/applog.h"

namespace quillo_tauri::server::stacks {

namespace ex = extract;
namespace qs = quillo_core::stacks;
using nlohmann::json;

// A body without "excluded" keeps the struct's default of true, so {"lr_ids": ["a"]} excludes "a";
// only an explicit false puts frames back. A value of the wrong type is an error, not the default.
quillo_core::Result<ExcludeBody> decode_exclude_body(const json& body) {
    if (!body.is_object()) return quillo_core::fail("invalid type: {}, expected a map", ex::detail::json_kind(body));
    ExcludeBody b;
    b.lr_ids = TRY(ex::list_field<std::string>(body, "lr_ids"));
    if (auto v = TRY(ex::optional_field<bool>(body, "excluded"))) b.excluded = *v;
    return b;
}

quillo_core::Result<CoverBody> decode_cover_body(const json& body) {
    if (!body.is_object()) return quillo_core::fail("invalid type: {}, expected a map", ex::detail::json_kind(body));
    return CoverBody{TRY(ex::field<std::string>(body, "lr_id"))};
}

json stack_json(const quillo_core::bursts::Stack& s) {
    json times = json::array();
    // An unknown time is written as null and not skipped, so the entries after it keep their
    // positions in the array.
    for (const auto& t : s.times_ms) times.push_back(t ? json(*t) : json(nullptr));
    json subsec = json::array();
    for (const bool b : s.times_subsec) subsec.push_back(b);
    return {{"cover", s.cover},   {"key", s.key},       {"members", s.members}, {"native", s.native},
            {"span", s.span_ms}, {"timesMs", times}, {"timesSubsec", subsec}};
}

json stacks_listing(const StacksContext& ctx, std::int64_t gap_ms, const std::optional<std::string>& catalog,
                    bool summary) {
    // Can be false here: a request that names a gap is computed even with stacks off, as a
    // preview, and the reply then carries both the stacks and "enabled": false.
    const bool enabled = ctx.stacks->settings.enabled.load();
    std::shared_ptr<const qs::StackIndex> index;
    try {
        // The gate is taken before the reader, and both are let go at the end of the try block.
        // The counting and the JSON below need neither, because the shared pointer keeps the index
        // alive even if the cache replaces it meanwhile.
        auto permit = ctx.gates->removal_gate.read();
        auto reader = ctx.read_pool->lock();
        index = current_for_gap(ctx, reader.conn(), gap_ms);
    } catch (const std::exception& e) {
        // Only exceptions arrive here. A computation that returns an error was already logged by
        // current_for_gap, which then gives a null index, so both kinds of failure end in the same
        // reply below.
        if (ctx.stacks->cache.note_failure(e.what()))
            quillo_core::applog::durable(
                fmt::format("[stacks] compute panicked, grids shown without stacks: {}", e.what()));
    }
    if (!index) return {{"enabled", enabled}, {"gapMs", gap_ms}, {"stacks", json::array()}, {"error", "compute"}};

    // These totals cover just the chosen catalog when one is given, and the whole index otherwise.
    std::int64_t photos = 0, in_stacks = 0, natives = 0, count = 0;
    if (catalog) {
        // The comparison adds 1 for each photo of the catalog and 0 for the others.
        for (const auto& [id, cat] : index->catalog_of) photos += std::string_view(cat) == *catalog;
    } else {
        photos = static_cast<std::int64_t>(index->catalog_of.size());
    }
    json list = json::array();
    for (const auto& s : index->stacks) {
        if (catalog) {
            // A stack counts for the catalog of its cover, whatever the catalogs of its other
            // members. Under a filter, a stack whose cover has no catalog entry is left out.
            const auto it = index->catalog_of.find(s.cover);
            if (it == index->catalog_of.end() || std::string_view(it->second) != *catalog) continue;
        }
        ++count;
        in_stacks += static_cast<std::int64_t>(s.members.size());
        natives += s.native;
        if (!summary) list.push_back(stack_json(s));
    }
    // Each stack shows as one card in place of its members. With 100 photos and 3 stacks holding
    // 12 of them, the grid has 100 + 3 - 12 = 91 cards.
    json out = {{"cards", photos + count - in_stacks}, {"enabled", enabled}, {"gapMs", gap_ms},
                {"inStacks", in_stacks},               {"natives", natives}, {"photos", photos},
                {"stackCount", count}};
    // A summary has no "stacks" key at all, whereas an empty full listing has an empty array.
    if (!summary) out["stacks"] = std::move(list);
    return out;
}

// The statement runs once per id, and the sum counts rows really changed. Excluding ["a", "a"]
// when "a" is not yet excluded gives 1, and repeating the request gives 0. An empty list commits
// nothing and is still a success.
quillo_core::Result<std::int64_t> set_excluded(const StacksContext& ctx, const ExcludeBody& body) {
    auto w = ctx.writer->lock();
    auto tx = TRY(quillo_core::db::Transaction::begin(w.conn()));
    std::int64_t changed = 0;
    const char* sql = body.excluded ? "INSERT OR IGNORE INTO stack_exclusions (lr_id) VALUES (?)"
                                    : "DELETE FROM stack_exclusions WHERE lr_id = ?";
    for (const auto& id : body.lr_ids) changed += TRY(w->execute(sql, quillo_core::db::params(id)));
    TRY(tx.commit());
    return changed;
}

quillo_core::Result<bool> choose_cover(const StacksContext& ctx, const std::string& lr_id) {
    std::vector<std::string> members;
    {
        // This scope ends before the writer is locked, so a reader is never held while waiting for
        // the writer. The members are copied out because `stack` points into the index, which this
        // function stops sharing at the closing brace.
        auto reader = ctx.read_pool->lock();
        const auto& settings = ctx.stacks->settings;
        if (!settings.enabled.load()) return false;
        const auto index = current_for_gap(ctx, reader.conn(), settings.gap_ms.load());
        // A failed computation gives the same false as a photo outside any stack, so the route
        // answers both with "not_in_a_stack".
        if (!index) return false;
        const auto* stack = index->stack_of(lr_id);
        if (!stack) return false;
        members = stack->members;
    }
    auto w = ctx.writer->lock();
    auto tx = TRY(quillo_core::db::Transaction::begin(w.conn()));
    // Covers are stored by photo and carry no stack id, so the rows of all members must go before
    // the new one is added. In a stack of a, b and c with a chosen, choosing b removes a's row and
    // then inserts b's; without the delete both would stay chosen.
    TRY(w->execute("DELETE FROM stack_covers WHERE lr_id IN (SELECT unnest(?))",
                   quillo_core::db::params(quillo_core::db::TextList{std::move(members)})));
    TRY(w->execute("INSERT OR IGNORE INTO stack_covers (lr_id) VALUES (?)", quillo_core::db::params(lr_id)));
    TRY(tx.commit());
    return true;
}

namespace {

// A signed decimal with an optional sign, no other character, no overflow.
std::optional<std::int64_t> strict_i64(std::string_view s) {
    // The query value goes through the parser used for settings, so both accept the same spellings
    // of a number.
    return quillo_core::database_migrations::parse_setting_i64(s);
}

json failed(const quillo_core::Error& e) { return {{"ok", false}, {"error", e.to_string()}}; }

}  // namespace

// The reply is built inside the try, so an exception from the lock, the reads or the conversion
// becomes the 500. The cause goes to the log alone; the client gets a fixed word.
Response handle_stacks_readiness(const StacksContext& ctx) {
    try {
        auto reader = ctx.read_pool->lock();
        return Response::json(qs::readiness(reader.conn()));
    } catch (const std::exception& e) {
        quillo_core::applog::durable(fmt::format("[stacks] readiness failed: {}", e.what()));
        return Response::json({{"error", "readiness"}}, 500);
    }
}

void register_routes(Router& router, const StacksContext& ctx) {
    // The context is captured by value: its shared pointers keep the services alive for as long as
    // the handler exists.
    router.get("/stacks", [ctx](Request& req, Responder res) {
        std::optional<std::int64_t> asked;
        // A gap that does not parse counts as not given, so "gap_ms=abc" falls back to the
        // configured gap. One that parses is clamped, so a value below kMinGapMs becomes kMinGapMs
        // and is not refused.
        if (auto v = req.query_value("gap_ms"))
            if (auto n = strict_i64(*v)) asked = std::clamp(*n, quillo_core::bursts::kMinGapMs,
                                                            quillo_core::bursts::kMaxGapMs);
        const std::int64_t gap = asked.value_or(ctx.stacks->settings.gap_ms.load());
        std::optional<std::string> catalog;
        // An empty "catalog" means no filter. The text is copied into an owned string because the
        // job may run after the request is gone.
        if (auto v = req.query_value("catalog"); v && !v->empty()) catalog = std::string(*v);
        // Only the exact value "1" asks for the summary; "true" or an empty value gives the full
        // listing.
        const bool summary = req.query_value("summary") == std::optional<std::string_view>("1");
        // Off, and no gap to preview: nothing to compute.
        if (!ctx.stacks->settings.enabled.load() && !asked) {
            res.send(Response::json({{"enabled", false}, {"gapMs", gap}, {"stacks", json::array()}}));
            return;
        }
        ctx.blocking->spawn(res, [ctx, gap, catalog = std::move(catalog), summary, res] {
            res.send(Response::json(stacks_listing(ctx, gap, catalog, summary)));
        });
    });
    router.get("/stacks/readiness", [ctx](Request&, Responder res) {
        ctx.blocking->spawn(res, [ctx, res] { res.send(handle_stacks_readiness(ctx)); });
    });
    router.post("/stacks/exclude",
                ex::with_json<ExcludeBody>(decode_exclude_body,
                                           [ctx](Request&, ExcludeBody body, Responder res) {
                                               ctx.blocking->spawn(res, [ctx, body = std::move(body), res] {
                                                   auto changed = set_excluded(ctx, body);
                                                   if (!changed) {
                                                       res.send(Response::json(failed(changed.error()), 500));
                                                       return;
                                                   }
                                                   res.send(Response::json({{"changed", *changed}, {"ok", true}}));
                                               });
                                           }),
                RouteOptions().json());
    router.post("/stacks/cover",
                ex::with_json<CoverBody>(decode_cover_body,
                                         [ctx](Request&, CoverBody body, Responder res) {
                                             ctx.blocking->spawn(res, [ctx, body = std::move(body), res] {
                                                 auto done = choose_cover(ctx, body.lr_id);
                                                 // Three outcomes are kept apart: a database error is
                                                 // a 500, a photo without a stack to lead is a 400,
                                                 // and the last reply is sent only once the choice is
                                                 // committed.
                                                 if (!done) {
                                                     res.send(Response::json(failed(done.error()), 500));
                                                     return;
                                                 }
                                                 if (!*done) {
                                                     res.send(Response::json({{"error", "not_in_a_stack"}}, 400));
                                                     return;
                                                 }
                                                 res.send(Response::json({{"ok", true}}));
                                             });
                                         }),
                RouteOptions().json());
}

}  // namespace quillo_tauri::server::stacks
