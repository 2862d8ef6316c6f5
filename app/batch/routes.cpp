/*
 * Answers the batch routes by decoding the request, changing the shared batch state under its lock
 * and returning JSON. Control actions alter the active batch or the queue; pause, cancel and a
 * plain resume also note the new control in the resume row, while others go on to dispatch.
 * Progress, scan progress and end-of-loop calls come from the Lightroom plug-in and change the
 * batch only when its kind is "lr". Handlers that reach the database or dispatch run on the
 * blocking pool, while those that only touch memory answer on the I/O thread.
 */
#include "app/batch/routes.h"

#include <cstdio>

#include <fmt/format.h>

#include "app/analysis/identify_session.h"
#include "app/batch/dispatch.h"
#include "app/batch/plugin_link.h"
#include "app/batch/rerun.h"
#include "app/batch/batch_resume.h"
#include "core/support/best_effort.h"
#include "app/runtime/blocking_pool.h"
#include "app/classify/bounded.h"
#include "core/db/gate.h"
#include "app/http/extract.h"
#include "core/store/images.h"
#include "core/support/applog.h"
#include "core/text/text.h"

namespace quillo_tauri::server::batch {

using nlohmann::json;
using quillo_core::applog::durable;
namespace ex = quillo_tauri::server::extract;
using quillo_core::taxonomy::trim_ascii;

namespace {

void eprint(const std::string& line) {
    std::fputs(("[quillo] " + line + "\n").c_str(), stderr);
}

// The User-Agent when it is made only of tab and printable ASCII, else "?".
std::string clean_user_agent(const std::optional<std::string>& ua) {
    // The result goes into a log line and is searched for "Lightroom". One odd byte replaces the
    // whole value with "?", so such a client is not recognised as Lightroom.
    if (!ua) return "?";
    for (unsigned char c : *ua)
        if (c != '\t' && (c < 32 || c > 126)) return "?";
    return *ua;
}

// Decides which echo check a cancel goes through. "lr" has its own check, and "rerun" is in
// neither group, so a cancel always reaches it.
bool is_app_side_kind(std::string_view kind) {
    return kind == "folder" || kind == "apple" || kind == "google" || kind == "lrcloud" || kind == "lrcat";
}

// Only the test trims: a blank text becomes nullopt, while " Main " comes back with its spaces.
std::optional<std::string> not_blank(const std::optional<std::string>& s) {
    if (!s || trim_ascii(*s).empty()) return std::nullopt;
    return s;
}

}  // namespace

// Unlike the lenient reading of stored work at restore, a wrong type here fails the whole request,
// so a malformed selection is not mistaken for an empty one. For example, ["a", " "] gives just
// "a", while ["a", 3] is an error.
quillo_core::Result<std::vector<std::string>> decode_selection(const json& v) {
    if (!v.is_object()) return quillo_core::fail("selection: invalid type: {}, expected an object", ex::detail::json_kind(v));
    std::vector<std::string> nodes;
    auto it = v.find("nodes");
    if (it == v.end() || it->is_null()) return nodes;
    if (!it->is_array()) return quillo_core::fail("selection.nodes: invalid type: {}, expected a sequence", ex::detail::json_kind(*it));
    for (const auto& n : *it) {
        if (!n.is_string()) return quillo_core::fail("selection.nodes: invalid type: {}, expected a string", ex::detail::json_kind(n));
        auto s = n.get<std::string>();
        // A node that is blank after trimming counts as no node.
        if (trim_ascii(s).empty()) continue;
        nodes.push_back(std::move(s));
    }
    return nodes;
}

namespace {

quillo_core::Result<BatchChain> decode_chain(const json& v) {
    BatchChain c;
    c.id = TRY(ex::field<std::string>(v, "id"));
    c.step = TRY(ex::field<std::uint32_t>(v, "step"));
    c.of = TRY(ex::field<std::uint32_t>(v, "of"));
    return c;
}

// Called after the action has been applied, so the queue in the answer already reflects it.
json with_queue(const BatchContext& state, json out) {
    out["queue"] = batch_queue_json(state);
    return out;
}

// Two failures are told apart: a value that does not parse returns its own rejection, and an
// absent one becomes a 400 naming the field. An explicit 0 is present and passes.
ex::Extracted<std::uint64_t> required_u64(const Request& req, std::string_view name) {
    auto v = ex::query_field<std::uint64_t>(req, name);
    if (!v) return std::unexpected(v.error());
    if (!*v)
        return std::unexpected(
            ex::Rejection{400, fmt::format("Failed to deserialize query string: missing field `{}`", name)});
    return **v;
}

}  // namespace

quillo_core::Result<ControlBody> decode_control_body(const json& body) {
    ControlBody b;
    b.action = TRY(ex::field<std::string>(body, "action"));
    b.scope = TRY(ex::optional_field<std::string>(body, "scope"));
    b.queue_id = TRY(ex::optional_field<std::uint64_t>(body, "queue_id"));
    b.catalog = TRY(ex::optional_field<std::string>(body, "catalog"));
    // Absent or null leaves the selection unset, whereas {} or an empty node list sets it to an
    // empty vector. start_lr relies on that difference for no_selection.
    if (auto it = body.find("selection"); it != body.end() && !it->is_null())
        b.selection = TRY(decode_selection(*it));
    if (auto it = body.find("chain"); it != body.end() && !it->is_null()) b.chain = TRY(decode_chain(*it));
    return b;
}

json batch_control(const BatchContext& state, const ControlBody& body, const std::optional<std::string>& user_agent) {
    Batches& bs = *state.batches;
    std::string ua = clean_user_agent(user_agent);
    bool from_lightroom = ua.find("Lightroom") != std::string::npos;
    auto opt_text = [](const auto& v) { return v ? fmt::format("Some({})", *v) : std::string("None"); };

    // Logged inside the batch lock, so status, kind and name belong to the same moment, before the
    // action changes anything.
    bs.batch.with([&](const BatchState& b) {
        auto until = bs.echo_window_until.get();
        auto now = batch_now();
        eprint(fmt::format("/batch/control action={} scope={} qid={} | active={}/{} name={} | echoWindow={} (now={}, {}) | UA={}",
                           body.action, opt_text(body.scope), opt_text(body.queue_id), status_name(b.status), b.kind,
                           b.name, until, now, now < until ? "OPEN" : "closed", ua.substr(0, 60)));
    });

    const std::string& a = body.action;
    if (a == "pause") {
        bs.batch.with([](BatchState& b) {
            // The control is set whatever the status, but only a running batch becomes paused; a
            // done or cancelled one keeps its status.
            b.control = BatchControl::pause;
            if (b.status == BatchStatus::running) b.status = BatchStatus::paused;
        });
        // Runs once the batch lock is released. A failure to store is only logged, and the pause
        // still holds in memory.
        quillo_core::best_effort(batch_resume::note_control(state), "[batch] control not stored in its resume row");
    } else if (a == "resume") {
        // A rerun whose workers all returned on a halt has nothing left to
        // run it: it is queued again instead.
        if (requeue_halted_rerun(state)) {
            try_dispatch_next(state);
        } else {
            bs.batch.with([](BatchState& b) {
                b.control = BatchControl::run;
                if (b.status == BatchStatus::paused) {
                    b.status = BatchStatus::running;
                    // The halt record is cleared only on the move from paused to running; in any
                    // other status resume sets just the control.
                    b.halted.clear();
                }
            });
            quillo_core::best_effort(batch_resume::note_control(state), "[batch] control not stored in its resume row");
        }
    } else if (a == "cancel") {
        bs.batch.with([&](BatchState& b) {
            auto now = batch_now();
            if (is_app_side_kind(b.kind)) {
                // For local kinds, a cancel that comes from Lightroom or falls inside the window
                // is taken as the plug-in's late reaction to its own cancelled batch. If an "lr"
                // batch is cancelled at 1000, the window runs to 1025: a cancel at 1010 against a
                // folder scan is dropped.
                bool echo = from_lightroom || now < bs.echo_window_until.get();
                if (echo) {
                    // One ignored cancel closes the window, so a second one from the user right
                    // after it is obeyed. Without this, the user could not stop a local batch
                    // until the window ran out.
                    bs.echo_window_until.set(0);
                    eprint(fmt::format("/batch/control cancel ignored: LR echo (lightroom={}) while '{}' is active",
                                       from_lightroom, b.kind));
                    // Leaves only the lambda. The request still answers ok, with the batch
                    // unchanged.
                    return;
                }
            } else if (b.kind == "lr" && from_lightroom && (b.recycling_lr || b.recovering_lr)) {
                // During a planned restart the plug-in's own loop winds down and sends a cancel,
                // which would end the batch the restart is meant to continue. A cancel from any
                // other client still goes through.
                eprint(fmt::format("/batch/control cancel ignored: LR wind-down echo during planned restart "
                                   "(recycling={}, recovering={})",
                                   b.recycling_lr, b.recovering_lr));
                return;
            }
            b.control = BatchControl::cancel;
            b.status = BatchStatus::cancelled;
            // Opens the 25-second window that the local-kind check above reads. Only cancelling a
            // Lightroom batch sets it.
            if (b.kind == "lr") bs.echo_window_until.set(now + 25);
        });
        quillo_core::best_effort(batch_resume::note_control(state), "[batch] control not stored in its resume row");
    } else if (a == "dequeue") {
        // Without an id nothing is removed, yet the dispatch below still runs and the answer is
        // ok.
        if (body.queue_id)
            bs.batch_queue.with([&](std::deque<QueueEntry>& q) {
                std::erase_if(q, [&](const QueueEntry& e) { return e.id == *body.queue_id; });
            });
        // The removed entry may have been a Lightroom batch holding the head:
        // what waited behind it can start now (only when nothing is active).
        try_dispatch_next(state);
    } else if (a == "clear_queue") {
        // Empties only what is waiting; the active batch goes on.
        bs.batch_queue.with([](std::deque<QueueEntry>& q) { q.clear(); });
    } else if (a == "start_lr") {
        auto& breaker = *state.classify_breaker;
        // The exchange closes the breaker and tells whether it was open in one atomic step, so of
        // two simultaneous requests only one resets the count and logs. This happens before the
        // catalog check, so it holds even when the start is then refused.
        if (breaker.open.exchange(false)) {
            breaker.timeouts.store(0);
            durable("species identification re-armed on user request (previous session hit the hang breaker)");
        }
        std::string scope = body.scope.value_or("all");
        // The catalog from the body wins when it is not blank, then the name the server knows.
        // With neither, nothing is queued and the answer carries ok false beside the batch and
        // queue.
        std::optional<std::string> catalog = not_blank(body.catalog);
        if (!catalog) catalog = lr_catalog_name(state);
        if (!catalog) {
            json out = {{"ok", false}, {"error", "no_catalog"},
                        {"batch", bs.batch.with([](const BatchState& b) { return b.to_json(); })}};
            return with_queue(state, std::move(out));
        }
        LightroomBatch work;
        // Keeps "no selection sent" apart from "an empty selection sent", because the next lines
        // store an empty list in both cases.
        work.no_selection = !body.selection.has_value();
        work.catalog = *catalog;
        work.scope = scope;
        work.selection = body.selection.value_or(std::vector<std::string>{});
        enqueue_batch_in_chain(state, "lr", *catalog, std::move(work), body.chain);
        try_dispatch_next(state);
    } else {
        // Returns early, so this answer carries neither the batch nor the queue.
        return json{{"ok", false}, {"error", "unknown action: " + a}};
    }
    json out = {{"ok", true}, {"batch", batch_json(state)}};
    return with_queue(state, std::move(out));
}

void batch_progress(const BatchContext& state, std::uint64_t total, std::uint64_t done, std::uint64_t skipped,
                    std::uint64_t sent) {
    state.batches->batch.with([&](BatchState& b) {
        // A late report after the batch has ended, or while another kind is active, is dropped.
        if (!b.active() || b.kind != "lr") return;
        if (total != 0) b.total = total;
        // The count never goes back: 40 followed by 35 stays 40. A total of 0 keeps the known one,
        // while sent and skipped simply take the latest values.
        b.done = std::max(b.done, done);
        b.sent = sent;
        b.skipped = skipped;
    });
}

void batch_scan_progress(const BatchContext& state, std::uint64_t scanned, std::uint64_t total) {
    state.batches->batch.with([&](BatchState& b) {
        // Scan figures matter only until the real total is known. Once batch_progress has set one,
        // later scan reports are ignored.
        if (b.status != BatchStatus::running || b.kind != "lr" || b.total != 0) return;
        b.scanned = scanned;
        b.scan_total = total;
        b.scan_at = batch_now();
    });
}

json batch_done(const BatchContext& state) {
    // Counted before the batch lock is taken, so the database query does not hold up other users
    // of the batch state.
    std::uint64_t count = analyzed_count_active(state);
    std::optional<std::string> line;
    bool ignored = false;
    bool settled = state.batches->batch.with([&](BatchState& b) {
        // The plug-in's end of loop settles only a plug-in batch: a stray
        // call must never report a local scan finished.
        if (b.kind != "lr") return false;
        // The loop ended because of a planned restart, so the batch stays open and nothing is
        // dispatched in its place.
        if (b.recycling_lr || b.recovering_lr) {
            ignored = true;
            return false;
        }
        // A cancelled batch keeps its status and counts, but still counts as settled: it is logged
        // and the next batch is started.
        if (b.status != BatchStatus::cancelled) {
            b.status = BatchStatus::done;
            b.control = BatchControl::run;
            // With a baseline of 200 and a count of 230, progress is 30. The comparison keeps a
            // count below the baseline, such as the 0 of a failed count, from wrapping around. A
            // known total takes precedence, and done is then set equal to it.
            std::uint64_t progressed = count > b.baseline ? count - b.baseline : 0;
            b.done = b.total != 0 ? b.total : std::max(b.done, progressed);
        }
        line = fmt::format("BATCH DONE (lr) — {} {}/{}, master_reads={}",
                           b.status == BatchStatus::cancelled ? "cancelled" : "done", b.done, b.total, b.master_reads);
        return true;
    });
    if (ignored) return json{{"ok", true}, {"ignored", "lr restart in progress"}};
    if (line) durable(*line);
    // The plug-in's batch has ended: start the next one now rather than at
    // the plug-in's next heartbeat, which may never come.
    if (settled) try_dispatch_next(state);
    return json{{"ok", true}};
}

std::uint64_t analyzed_count_active(const BatchContext& state) {
    try {
        // Lets one count run at a time. It is taken before the read connection, so callers waiting
        // their turn do not tie one up.
        std::lock_guard permit(state.batches->count_permit);
        auto catalog = lr_catalog_name(state);
        auto r = state.read_pool->lock();
        auto n = quillo_core::store::count_images(*r, catalog);
        if (!n || *n < 0) return 0;
        return static_cast<std::uint64_t>(*n);
    } catch (const std::exception& e) {
        durable(std::string("[batch] analysed count failed: ") + e.what());
        return 0;
    }
}

void register_routes(Router& router, const BatchContext& state) {
    // The batch routes that only read or set the in-memory batch answer on
    // the I/O thread.
    router.get("/batch", sync_handler([state](Request&) { return Response::json(batch_json(state)); }),
               RouteOptions().on_io_thread());
    router.get("/batch/processed-ids", sync_handler([state](Request&) {
                   // The ids are copied under the lock and the response is built from that copy
                   // after it is released.
                   json ids = state.batches->batch.with([](const BatchState& b) {
                       json arr = json::array();
                       for (const auto& id : b.processed_ids) arr.push_back(id);
                       return arr;
                   });
                   auto n = ids.size();
                   return Response::json({{"count", n}, {"ids", std::move(ids)}});
               }),
               RouteOptions().on_io_thread());
    router.post("/batch/control",
                ex::with_json<ControlBody>(decode_control_body,
                                           [state](Request& req, ControlBody body, Responder res) {
                                               // The header is copied into an owned string, since
                                               // the job on the blocking pool must not depend on
                                               // the request still being there.
                                               std::optional<std::string> ua;
                                               if (auto h = req.header("user-agent")) ua = std::string(*h);
                                               state.blocking->spawn(res, [state, body = std::move(body), ua, res] {
                                                   res.send(Response::json(batch_control(state, body, ua)));
                                               });
                                           }),
                RouteOptions().json());
    router.post("/batch/progress", sync_handler([state](Request& req) {
                    // Every field is checked before the state changes, so a bad request has no
                    // partial effect. skipped and sent may be left out and then count as 0, which
                    // replaces the earlier values.
                    auto total = required_u64(req, "total");
                    if (!total) return total.error().response();
                    auto done = required_u64(req, "done");
                    if (!done) return done.error().response();
                    auto skipped = ex::query_field<std::uint64_t>(req, "skipped");
                    if (!skipped) return skipped.error().response();
                    auto sent = ex::query_field<std::uint64_t>(req, "sent");
                    if (!sent) return sent.error().response();
                    batch_progress(state, *total, *done, skipped->value_or(0), sent->value_or(0));
                    return Response::json({{"ok", true}});
                }),
                RouteOptions().on_io_thread());
    router.post("/batch/scan-progress", sync_handler([state](Request& req) {
                    auto scanned = required_u64(req, "scanned");
                    if (!scanned) return scanned.error().response();
                    auto total = required_u64(req, "total");
                    if (!total) return total.error().response();
                    batch_scan_progress(state, *scanned, *total);
                    return Response::json({{"ok", true}});
                }),
                RouteOptions().on_io_thread());
    // Needs the blocking pool because settling a batch counts photos in the database and may
    // dispatch the next one.
    router.post("/batch/done", blocking_handler(*state.blocking,
                                                [state](Request&) { return Response::json(batch_done(state)); }));
    // The plug-in ended its processing run: its progress record empties. A
    // server-side run's own flag stays, since that run is not the plug-in's.
    router.post("/processing/done", sync_handler([identify = state.identify](Request&) {
                    identify->processing_progress.with([](ProcessingProgress& p) {
                        // Read before the reset below, which would otherwise lose it; the record
                        // is replaced under one lock, so no reader sees the flag dropped.
                        const bool server_run = p.rerun_active;
                        p = ProcessingProgress{};
                        p.rerun_active = server_run;
                    });
                    return Response::json({{"ok", true}});
                }),
                RouteOptions().on_io_thread());
}

}  // namespace quillo_tauri::server::batch
