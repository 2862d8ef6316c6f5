#include "app/batch/dispatch.h"

#include <filesystem>
#include <thread>

#include <fmt/format.h>

#include "app/platform/lightroom.h"
#include "app/batch/import_switches.h"
#include "app/batch/plugin_link.h"
#include "app/batch/routes.h"
#include "app/batch/batch_resume.h"
#include "app/lightroom/lr_scope.h"
#include "app/lightroom/registry.h"
#include "app/runtime/blocking_pool.h"
#include "app/runtime/plugin_state.h"
#include "core/db/gate.h"
#include "app/runtime/events.h"
#include "app/batch/batch_context.h"
#include "core/support/applog.h"
#include "core/inference/detector.h"
#include "core/lightroom/catalog_open.h"
#include "core/support/best_effort.h"

namespace quillo_tauri::server {

namespace fs = std::filesystem;
using quillo_core::applog::durable;

namespace {

// An "lr" entry at the head waits while neither the plug-in nor a direct
// analysis of the last reported catalog can serve it. A re-export of
// known photos, or a batch that names its catalog, always goes ahead (its
// runner opens the catalog or reports Lightroom closed).
bool held_back(const BatchContext& state, const QueueEntry& head, bool direct_ready) {
    if (head.kind != "lr") return false;
    if (std::holds_alternative<ReacquireLightroom>(head.work)) return false;
    if (auto* lr = std::get_if<LightroomBatch>(&head.work); lr && lr->catalog) return false;
    if (lr_is_connected(state)) return false;
    return !direct_ready;
}

// Whether the last reported catalog could be analysed without Lightroom
// Classic. Read before the dispatch locks: it touches the disk.
bool direct_ready_now(const BatchContext& state) {
    if (!lr_direct_analysis_on(state)) return false;
    auto path = lr_catalog_path(state);
    return path && !path->empty() && quillo_core::lrcat::direct_available(*path);
}

std::optional<std::string> catalog_path_by_name(const BatchContext& state, const std::string& name) {
    auto r = state.read_pool->lock();
    auto path = r->query_str("SELECT path FROM catalogs WHERE name = ?", quillo_core::db::params(name));
    if (!path || !*path || (*path)->empty()) return std::nullopt;
    return **path;
}

void lr_dispatch_task(const BatchContext& state, const LightroomBatch& work, std::uint64_t seq);

// Runs the work of batch `seq` on the calling pool thread.
void run_work(const BatchContext& state, const QueuedWork& work, std::uint64_t seq) {
    if (auto* lr = std::get_if<LightroomBatch>(&work)) {
        lr_dispatch_task(state, *lr, seq);
        return;
    }
    BatchRunner runner = state.batches->runners.with([&](const RunnerTable& t) { return t.by_tag[work.index()]; });
    if (!runner) {
        end_batch_unrun(state, seq, fmt::format("runner_unavailable: {}", work_name(work)));
        return;
    }
    runner(state, work, seq);
}

void start_runner(const BatchContext& state, QueuedWork work, std::uint64_t seq) {
    state.blocking->spawn([state, work = std::move(work), seq] {
        try {
            run_work(state, work, seq);
        } catch (const std::exception& e) {
            durable(fmt::format("BATCH FAILED ({}) — runner ended on an exception: {}", work_name(work), e.what()));
            end_batch_unrun(state, seq, fmt::format("runner_failed: {}", e.what()));
        } catch (...) {
            quillo_core::log_caught(fmt::format("BATCH FAILED ({}) — runner ended on an exception", work_name(work)));
            end_batch_unrun(state, seq, "runner_failed");
        }
        // Whatever the runner did, the queue moves on once it stopped.
        try {
            try_dispatch_next(state);
        } catch (...) {
            quillo_core::log_caught("BATCH dispatch after a runner failed");
        }
    });
}

void sleep_for(std::chrono::milliseconds d) { std::this_thread::sleep_for(d); }

// The Lightroom batch: a direct catalog analysis when possible, else the
// plug-in, after asking Lightroom Classic to open the named catalog.
void lr_dispatch_task(const BatchContext& state, const LightroomBatch& work, std::uint64_t seq) {
    auto hooks = state.batches->runners.with([](const RunnerTable& t) { return t.lr; });

    std::vector<std::string> selection = work.selection;
    if (work.catalog && work.no_selection) {
        std::optional<std::vector<std::string>> implicit;
        if (hooks.implicit_lr_scope) {
            try {
                implicit = hooks.implicit_lr_scope(state, *work.catalog);
            } catch (const std::exception& e) {
                durable(fmt::format("[quillo] implicit scope of {} failed: {}", *work.catalog, e.what()));
            }
        }
        selection = implicit.value_or(std::vector<std::string>{});
    }

    if (lr_direct_analysis_on(state)) {
        std::optional<std::string> name, path;
        if (work.catalog) {
            name = work.catalog;
            path = catalog_path_by_name(state, *work.catalog);
        } else {
            name = lr_catalog_name(state);
            path = lr_catalog_path(state);
        }
        if (name && path && !path->empty()) {
            if (!quillo_core::lrcat::direct_available(*path)) {
                durable(fmt::format("[quillo] lrcat direct unavailable for \"{}\" (no previews.db) — using the plugin path",
                                    *path));
            } else if (!hooks.run_lrcat_scan) {
                durable(fmt::format("[quillo] lrcat direct analysis not available in this build for \"{}\" — using "
                                    "the plugin path",
                                    *path));
            } else {
                hooks.run_lrcat_scan(state, LrcatScanArgs{*name, *path, work.scope, selection, seq});
                return;
            }
        }
    }

    std::string scope_word = work.scope == "metadata" ? std::string("refresh") : work.scope;
    auto catalog_open = [&] { return lr_is_connected(state) && lr_catalog_name(state) == work.catalog; };
    if (work.catalog && !catalog_open()) {
        auto path = catalog_path_by_name(state, *work.catalog);
        if (!path) {
            halt_lr_dispatch(state, seq, "source_not_found: " + *work.catalog);
            return;
        }
        // "already_open" is a success: the wait below then ends at once.
        nlohmann::json reply = hooks.open_catalog ? hooks.open_catalog(state, *path)
                                                  : nlohmann::json{{"ok", false}, {"error", "no_lightroom"}};
        bool ok = reply.is_object() && reply.value("ok", false);
        std::string error = reply.is_object() && reply.contains("error") && reply["error"].is_string()
                                ? reply["error"].get<std::string>()
                                : std::string();
        if (!ok) {
            // A catalog that is there but that Lightroom Classic could not be
            // started on is no missing source: the batch says why it stopped.
            const bool launch_failed = error == "lr_launch_failed" && reply.contains("detail") &&
                                       reply["detail"].is_string();
            halt_lr_dispatch(state, seq,
                             launch_failed ? "lr_launch_failed: " + reply["detail"].get<std::string>()
                                           : "source_not_found: " + *path);
            return;
        }
        int checks = state.batches->lr_wait_checks.load();
        auto interval = std::chrono::milliseconds(state.batches->lr_wait_interval_ms.load());
        bool opened = false;
        for (int i = 0; i < checks && !opened; ++i) {
            if (!batch_is_current(state, seq)) return;
            if (catalog_open()) {
                opened = true;
                break;
            }
            state.batches->batch.with([&](BatchState& b) {
                if (b.seq == seq) b.scan_at = batch_now();
            });
            sleep_for(interval);
        }
        if (!opened) {
            if (!batch_is_current(state, seq)) return;
            if (!catalog_open()) {
                halt_lr_dispatch(state, seq, "source_not_found: " + *work.catalog);
                return;
            }
        }
    }
    start_lr_batch(state, seq, scope_word, selection);
}

BatchState fresh_batch(std::string kind, std::string name, std::uint64_t now, std::uint64_t seq) {
    BatchState b;
    b.status = BatchStatus::running;
    b.control = BatchControl::run;
    b.kind = std::move(kind);
    b.name = std::move(name);
    b.started_at = now;
    b.seq = seq;
    return b;
}

}  // namespace

void try_dispatch_next(const BatchContext& state) {
    Batches& bs = *state.batches;
    bool idle = bs.batch.with([](const BatchState& b) { return !b.active(); });
    if (idle) {
        if (auto summary = quillo_core::inference::take_detector_segment_summary()) durable(*summary);
    }
    bool direct_ready = direct_ready_now(state);

    std::optional<QueueEntry> popped;
    std::uint64_t seq = 0;
    bs.batch.with([&](BatchState& b) {
        if (b.active()) return;
        bs.batch_queue.with([&](std::deque<QueueEntry>& q) {
            if (q.empty()) return;
            if (held_back(state, q.front(), direct_ready)) return;
            popped = std::move(q.front());
            q.pop_front();
        });
        if (!popped) return;
        bs.active_work.set(popped->work);
        bs.active_chain.set(popped->chain ? std::optional<ActiveChain>(
                                                ActiveChain{popped->kind, popped->label, *popped->chain})
                                          : std::nullopt);
        auto now = batch_now();
        seq = bs.batch_seq.fetch_add(1);
        b = fresh_batch(popped->kind, popped->label, now, seq);
    });
    if (!popped) return;
    durable(fmt::format("BATCH STARTED ({}) — {} queue #{} seq={}", popped->kind, popped->label, popped->id, seq));
    start_runner(state, std::move(popped->work), seq);
}

void register_batch_runner(const BatchContext& state, std::size_t tag, BatchRunner runner) {
    state.batches->runners.with([&](RunnerTable& t) { t.by_tag.at(tag) = std::move(runner); });
}

void register_lr_catalog_hooks(const BatchContext& state, LrCatalogHooks hooks) {
    state.batches->runners.with([&](RunnerTable& t) { t.lr = std::move(hooks); });
}

bool batch_is_current(const BatchContext& state, std::uint64_t seq) {
    return state.batches->batch.with([&](const BatchState& b) { return b.seq == seq; });
}

RunnerStep runner_checkpoint(const BatchContext& state, std::uint64_t seq, std::chrono::milliseconds poll) {
    for (;;) {
        auto step = state.batches->batch.with([&](const BatchState& b) -> std::optional<RunnerStep> {
            if (b.seq != seq) return RunnerStep::stale;
            if (b.control == BatchControl::cancel) return RunnerStep::cancel;
            if (b.control == BatchControl::pause) return std::nullopt;
            return RunnerStep::run;
        });
        if (step) return *step;
        sleep_for(poll);
    }
}

std::optional<std::uint64_t> begin_runner_batch(const BatchContext& state, std::uint64_t seq,
                                                const RunnerBatch& init) {
    Batches& bs = *state.batches;
    std::string name;
    auto fresh = bs.batch.with([&](BatchState& b) -> std::optional<std::uint64_t> {
        // A batch cancelled (or replaced) before its runner got going stays so.
        if (b.seq != seq || !b.active() || b.control == BatchControl::cancel) return std::nullopt;
        bool paused = init.start_paused || b.control == BatchControl::pause;
        std::uint64_t next = bs.batch_seq.fetch_add(1);
        name = b.name;
        BatchState n = fresh_batch(init.kind.empty() ? b.kind : init.kind, b.name, batch_now(), next);
        if (paused) {
            n.status = BatchStatus::paused;
            n.control = BatchControl::pause;
        }
        n.scope = init.scope;
        n.selection = init.selection;
        n.source_path = init.source_path;
        n.reason = init.reason;
        n.resume_key = init.resume_key;
        n.total = init.total;
        n.done = init.done;
        n.resumed_from = init.resumed_from;
        b = std::move(n);
        return next;
    });
    if (fresh) set_server_run_active(state, true, init.total, name);
    return fresh;
}

std::optional<BatchStatus> end_runner_batch(const BatchContext& state, std::uint64_t seq) {
    {
        auto w = state.writer->lock();
        if (auto r = w->exec("CHECKPOINT"); !r) durable("BATCH end: CHECKPOINT failed: " + r.error().to_string());
    }
    set_server_run_active(state, false);
    // The resume row is settled before the batch says it ended: a quit the
    // moment the end shows would otherwise leave the row open, and the next
    // launch would run the whole batch again.
    std::string resume_key;
    BatchControl last_control = BatchControl::run;
    auto final_status = state.batches->batch.with([&](const BatchState& b) -> std::optional<BatchStatus> {
        if (b.seq != seq) return std::nullopt;
        last_control = b.control;
        resume_key = b.resume_key;
        return b.control == BatchControl::cancel || b.status == BatchStatus::cancelled ? BatchStatus::cancelled
                                                                                       : BatchStatus::done;
    });
    if (final_status && !resume_key.empty())
        quillo_core::best_effort(batch_resume::settle(state, resume_key, *final_status, last_control),
                                 "[batch] resume row not settled");
    if (final_status)
        state.batches->batch.with([&](BatchState& b) {
            if (b.seq != seq) return;
            b.status = *final_status;
            b.control = BatchControl::run;
        });
    state.events->send(UIEvent{UIEvent::DataChanged{}});
    try_dispatch_next(state);
    return final_status;
}

void end_batch_unrun(const BatchContext& state, std::uint64_t seq, const std::string& reason) {
    auto kind = state.batches->batch.with([&](BatchState& b) -> std::optional<std::string> {
        if (b.seq != seq) return std::nullopt;
        b.halted = reason;
        if (b.status != BatchStatus::cancelled) b.status = BatchStatus::done;
        b.control = BatchControl::run;
        return b.kind;
    });
    if (kind) durable(fmt::format("BATCH DONE ({}) — not run: {}", *kind, reason));
    try_dispatch_next(state);
}

void start_lr_batch(const BatchContext& state, std::uint64_t seq, const std::string& scope,
                    const std::vector<std::string>& selection) {
    std::uint64_t baseline = batch::analyzed_count_active(state);
    // The selection becomes photo ids against the catalog the plug-in has
    // open; the plug-in fetches them with the token. One that designates no
    // photo gives an empty batch, never the whole catalog.
    // A selection the catalog cannot be read for is no selection of no
    // photo: the batch ends with the reason and nothing is handed over.
    std::size_t nodes = 0;
    for (const auto& n : selection)
        if (n.find_first_not_of(" \t\r\n") != std::string::npos) ++nodes;
    std::vector<std::string> ids;
    if (auto path = lrcat::lrcat_path_for(state, std::nullopt)) {
        auto resolved = lrcat::resolve_lr_scope_ids(state, *path, quillo_core::lrcat::LrSelection{selection});
        if (!resolved) {
            halt_lr_dispatch(state, seq, "source_io_error: " + resolved.error().to_string());
            return;
        }
        ids = std::move(*resolved);
    } else if (nodes > 0) {
        // Without the open catalog's file the selection cannot be turned
        // into photos: no empty batch reported done in its place.
        halt_lr_dispatch(state, seq, "source_not_found: no catalog path");
        return;
    }
    if (nodes > 0 && ids.empty())
        quillo_core::applog::write_stderr(fmt::format(
            "[quillo] start_lr: la sélection ({} élément(s)) ne résout aucune photo — lot vide plutôt que catalogue "
            "entier\n",
            nodes));
    auto [token, count] = lrcat::arm_lr_scope(state, std::move(ids));
    // The batch bears the name of the catalog the plug-in has open, which is
    // the one it analyses: after a crash recovery that may no longer be the
    // catalog the batch was queued for.
    std::string name = bridge::reported_lr_catalog(state.plugin.get()).value_or(std::string());
    if (name.empty()) name = "Lightroom";
    Batches& bs = *state.batches;
    std::uint64_t own = 0;
    bool started = bs.batch.with([&](BatchState& b) {
        if (b.seq != seq || !b.active()) return false;
        own = bs.batch_seq.fetch_add(1);
        BatchState n = fresh_batch("lr", std::move(name), batch_now(), own);
        if (b.control == BatchControl::pause) {
            n.status = BatchStatus::paused;
            n.control = BatchControl::pause;
        }
        n.baseline = baseline;
        n.scope = scope;
        n.selection = selection;
        b = std::move(n);
        return true;
    });
    if (!started) return;
    // The batch runs until the batch routes end it: the plug-in takes the
    // action whenever it polls next.
    if (state.plugin)
        bridge::push_action(*state.plugin,
                            bridge::PendingAction{bridge::action::AnalyzeCatalog{scope, std::move(token), count}});
}

void halt_lr_dispatch(const BatchContext& state, std::uint64_t seq, const std::string& message) {
    bool halted = state.batches->batch.with([&](BatchState& b) {
        if (b.seq != seq) return false;
        b.halted = message;
        b.status = BatchStatus::done;
        b.control = BatchControl::run;
        return true;
    });
    if (!halted) return;
    durable("analyse Lightroom arrêtée avant de commencer : " + message);
    try_dispatch_next(state);
}


}  // namespace quillo_tauri::server
