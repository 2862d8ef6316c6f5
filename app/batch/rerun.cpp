/*
 * Runs the analysis again over stored photos, from the request to the end of the batch.
 * `handle_rerun` checks the request and queues it; the dispatcher later calls `start_rerun_batch`,
 * which picks the photos, opens the resume row and hands a shared `Pool` to a blocking task. There
 * `run_pool` starts the workers and waits for them, and `end_pool` closes the batch, stores its
 * outcome and lets the next one start. Photos left undone by a halt go back to the head of the
 * queue, at once or through `requeue_halted_rerun` when the batch was paused. The batch sequence
 * number guards these steps: a batch that has been replaced must not touch the state of its
 * successor.
 */
#include "app/batch/rerun.h"

#include <algorithm>
#include <iostream>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_set>

#include <fmt/format.h>

#include "app/analysis/skip_log.h"
#include "app/batch/batch_resume.h"
#include "app/batch/dispatch.h"
#include "app/batch/local_scope_ids.h"
#include "app/batch/plugin_link.h"
#include "app/batch/rerun_photo.h"
#include "app/classify/bounded.h"
#include "app/classify/classify_image.h"
#include "app/lightroom/catalog_services.h"
#include "app/lightroom/lr_scope.h"
#include "app/lightroom/registry.h"
#include "app/runtime/blocking_pool.h"
#include "core/store/rerun_photos.h"
#include "core/support/applog.h"
#include "core/support/best_effort.h"

namespace quillo_tauri::server {

using nlohmann::json;
using quillo_core::applog::durable;

namespace {

// Longest reason kept from a request; the rest is cut off, not refused.
constexpr std::size_t kReasonChars = 64;

// An empty string is blank too: the search finds nothing in it and returns npos.
bool blank(std::string_view s) { return s.find_first_not_of(" \t\r\n\f\v") == std::string_view::npos; }

// A selection made only of blank nodes counts as 0, which the callers' filter treats as no
// selection at all.
std::size_t non_blank_count(const std::vector<std::string>& nodes) {
    return static_cast<std::size_t>(std::count_if(nodes.begin(), nodes.end(), [](const auto& n) { return !blank(n); }));
}

// The label names the batch, and `start_rerun_batch` also compares it with the active chain to
// recognise its own chain. The requested catalog comes first, then the catalog name Lightroom
// gives, then a fixed text.
std::string rerun_label(const BatchContext& state, const std::optional<std::string>& catalog) {
    if (catalog) return *catalog;
    if (auto name = lr_catalog_name(state)) return *name;
    return "Re-analysis";
}

// What the pool needs beyond the shared job: the request (to queue it again
// after a halt) and which photos are finished.
struct Pool {
    // Shared by all workers while they run; the other members are only read once they have
    // returned.
    RerunJob job;
    Rerun request;
    std::string label;
    // Kept so that a request queued again stays in the chain it came from.
    std::optional<BatchChain> chain;
    std::optional<std::uint64_t> concurrency;
};

// The same request again, for the photos a halt left undone: the resume
// store skips what is done; an explicit list keeps only the photos not done.
QueueEntry again_entry(Pool& pool) {
    // For an explicit list of a, b and c with only a finished, the new request lists b and c, in
    // the order of the job. A request by scope is copied unchanged, because its resume row already
    // tells the next run what to skip. The entry's id of 0 is a placeholder that `push_front`
    // replaces.
    RerunJob& job = pool.job;
    Rerun again = pool.request;
    if (!again.lr_ids.empty()) {
        std::unordered_set<std::string> finished;
        {
            std::lock_guard lock(job.finished_mu);
            finished.insert(job.finished.begin(), job.finished.end());
        }
        std::vector<std::string> left;
        for (const auto& p : job.photos)
            if (!finished.contains(p.lr_id)) left.push_back(p.lr_id);
        again.lr_ids = std::move(left);
    }
    return QueueEntry{pool.label, pool.chain, std::move(again), "rerun", 0};
}

// Gives the entry a fresh queue id, then places it ahead of everything waiting. The id is drawn
// before the queue is locked, so the two locks are not nested.
void push_front(const BatchContext& state, QueueEntry entry) {
    Batches& bs = *state.batches;
    entry.id = bs.queue_seq.with([](std::uint64_t& n) { return ++n; });
    bs.batch_queue.with([&](std::deque<QueueEntry>& q) { q.push_front(std::move(entry)); });
}

// Must run after all workers have returned: it reads their results and declares the batch over.
// The outcome is decided in one hold of the batch lock, from the control at that moment (run,
// cancel or pause) and from whether a halt left photos undone. Database writes, logging and the
// next dispatch follow after the lock is released.
void end_pool(const BatchContext& state, Pool& pool) {
    RerunJob& job = pool.job;
    // A photo a halt left undone is not done: the batch is never closed as
    // if it were, or its resume row (and the photo) would be forgotten.
    const bool undone = job.halts.load() > 0;
    // Built before the batch lock: the workers have all returned.
    std::optional<QueueEntry> again;
    if (undone) again = again_entry(pool);
    // A finished batch's resume row goes before the batch says it is done:
    // a quit the moment the end shows would otherwise leave the row, and
    // the next launch would run the whole batch again.
    bool settled_done = false;
    if (!undone && job.resume_key) {
        // Early settling is only for a batch that is still current, not cancelled or paused, and
        // still records under the same key. The check holds the batch lock, the database write
        // does not.
        const bool finishing = state.batches->batch.with([&](const BatchState& b) {
            return b.seq == job.seq && b.control == BatchControl::run && b.resume_key == *job.resume_key;
        });
        if (finishing) {
            quillo_core::best_effort(
                batch_resume::settle(state, *job.resume_key, BatchStatus::done, BatchControl::run),
                "[batch] rerun: resume row not settled");
            settled_done = true;
        }
    }
    std::optional<std::pair<BatchStatus, BatchControl>> settled;
    std::string word, reason;
    std::uint64_t done = 0, total = 0;
    bool all_halted = false, requeue = false;
    const bool current = state.batches->batch.with([&](BatchState& b) {
        if (b.seq != job.seq) return false;
        switch (b.control) {
            case BatchControl::run:
                b.status = BatchStatus::done;
                // The counter jumps to the total only when nothing was left undone; a batch that
                // is queued again keeps the count it really reached.
                if (b.total > 0 && !undone) b.done = b.total;
                word = undone ? "requeued" : "done";
                requeue = undone;
                break;
            case BatchControl::cancel:
                b.status = BatchStatus::cancelled;
                // The cancel has been carried out, so the control returns to run and only the
                // status still tells of it.
                b.control = BatchControl::run;
                word = "cancelled";
                break;
            case BatchControl::pause:
                b.status = BatchStatus::paused;
                word = "paused";
                // Every worker returned on a halt: nothing runs this batch
                // any more, so a resume queues it again. Recorded with the
                // status, so no resume can come between the two.
                all_halted = undone;
                // `halted_rerun` is locked inside the batch lock here, the same order as in
                // `requeue_halted_rerun`; keep both alike or the two could deadlock.
                if (all_halted) state.batches->halted_rerun.set(HaltedRerun{job.seq, *again});
                break;
        }
        reason = b.reason.empty() ? "none" : b.reason;
        done = b.done;
        total = b.total;
        // A requeued batch is left out, so its resume row stays open and the new run finds the
        // photos already finished.
        if (job.resume_key && b.resume_key == *job.resume_key && !requeue) settled = std::pair{b.status, b.control};
        return true;
    });
    // A batch that another one replaced is left alone.
    if (!current) return;
    // Switched off before the next dispatch below, so that it cannot undo what the next batch
    // switches on.
    set_server_run_active(state, false);
    durable(fmt::format("BATCH DONE (rerun, reason={}) — {} {}/{}{}", reason, word, done, total,
                        job.unmarked ? fmt::format(", {} photo(s) not marked done", job.unmarked.load()) : ""));
    // Resumed after a halt, the other workers finished: the undone photos
    // are taken up by the same request, queued first.
    if (requeue) push_front(state, std::move(*again));
    // Skipped when the early write already said done. If a cancel or a pause arrived between that
    // write and the decision above, the status differs and is stored here after all.
    if (settled && !(settled_done && settled->first == BatchStatus::done))
        quillo_core::best_effort(batch_resume::settle(state, *job.resume_key, settled->first, settled->second),
                                 "[batch] rerun: resume row not settled");
    std::cerr << fmt::format("[quillo] rerun complete: {} images\n", job.total);
    // Comes last: the status is final and any requeued entry is already at the head, so the
    // dispatcher can pick that one first.
    try_dispatch_next(state);
}

void run_pool(const BatchContext& state, const std::shared_ptr<Pool>& pool) {
    const std::uint64_t workers = rerun_worker_count(pool->job.photos.size(), pool->concurrency);
    std::cerr << fmt::format("[quillo] rerun workers={}\n", workers);
    {
        // The jthreads join when this block closes, so `end_pool` below runs with no worker left.
        // The same join lets them hold `state` by reference.
        std::vector<std::jthread> threads;
        threads.reserve(workers);
        for (std::uint64_t i = 0; i < workers; ++i)
            threads.emplace_back([&state, pool] {
                // An exception that left a thread function would end the whole process. Caught
                // here, it ends one worker and the others go on.
                try {
                    rerun_worker(state, pool->job);
                } catch (const std::exception& e) {
                    durable(fmt::format("[quillo] rerun worker ended on an exception: {}", e.what()));
                } catch (...) {
                    durable("[quillo] rerun worker ended on an exception");
                }
            });
    }
    end_pool(state, *pool);
}

}  // namespace

// Never more workers than photos, and never fewer than one, so an empty batch also runs through to
// its normal end. A concurrency of 0 is raised to 1, and 3 photos get at most 3 workers whatever
// was asked.
std::uint64_t rerun_worker_count(std::uint64_t photos, std::optional<std::uint64_t> concurrency) {
    const std::uint64_t wanted =
        concurrency ? std::clamp<std::uint64_t>(*concurrency, 1, kRerunMaxWorkers) : kRerunDefaultWorkers;
    return std::min(std::max<std::uint64_t>(photos, 1), wanted);
}

// Turns a dispatched request into a running batch. The photo list is narrowed step by step: by
// scope and catalog, by selection, by explicit list, then by what is already done. A source that
// cannot be read ends the batch unrun, because an empty list would look like a rerun with nothing
// to do.
void start_rerun_batch(const BatchContext& state, std::uint64_t dispatched, const Rerun& request,
                       std::shared_ptr<const quillo_core::keywords::NamingMirrors> naming,
                       KeywordRemovalDelivery deliver) {
    // An explicit list overrides scope, catalog and selection, and it is required for a reset:
    // without one the reset flag is ignored here, so a whole collection is never reset.
    const bool explicit_list = !request.lr_ids.empty();
    const bool reset = request.reset && explicit_list;
    // The name is taken only while the dispatched batch is still the current one; otherwise it
    // would belong to another batch.
    const std::string label = state.batches->batch.with([&](const BatchState& b) {
        return b.seq == dispatched ? b.name : std::string();
    });
    const std::string scope = explicit_list ? std::string("all") : request.scope;
    const std::optional<std::string> catalog = explicit_list ? std::nullopt : request.catalog;
    const std::vector<std::string> selection = explicit_list ? std::vector<std::string>{} : request.selection;

    std::vector<quillo_core::store::RerunCandidate> photos;
    {
        auto w = state.writer->lock();
        auto c = quillo_core::store::rerun_candidates(*w, scope == "unvalidated", catalog);
        if (!c) {
            // Not an empty rerun reported done: the batch ends unrun with
            // its resume row kept, the database's words in the log only.
            durable("[quillo] rerun: " + c.error().to_string());
            w.release();
            end_batch_unrun(state, dispatched, "database_error: the photos to run again could not be read");
            return;
        }
        photos = std::move(*c);
    }
    // `covered` is filled from stored memberships when there are any, otherwise from the catalog
    // file. An empty set is a valid answer meaning no photo is designated, and it removes them
    // all. That is why a failed lookup has to return instead of falling through to the filter.
    if (const std::size_t nodes = non_blank_count(selection); nodes > 0) {
        std::set<std::string> covered;
        if (catalog) {
            auto local = local_scope_ids(state, *catalog, selection);
            if (!local) {
                durable("[quillo] rerun: " + local.error().to_string());
                end_batch_unrun(state, dispatched, "database_error: the photos of the selection could not be read");
                return;
            }
            if (*local)
                covered = std::move(**local);
            else if (auto path = lrcat::lrcat_path_for(state, *catalog)) {
                // A selection the catalog cannot be read for designates
                // nothing known: the batch ends unrun, its resume row kept.
                auto ids = lrcat::resolve_lr_scope_ids(state, *path, lrcat::LrSelection{selection});
                if (!ids) {
                    end_batch_unrun(state, dispatched, "source_io_error: " + ids.error().to_string());
                    return;
                }
                covered = std::set<std::string>(std::make_move_iterator(ids->begin()), std::make_move_iterator(ids->end()));
            } else {
                // Neither stored memberships nor a catalog file to read
                // them from: the selection cannot be resolved, which is
                // not the same as designating no photo.
                end_batch_unrun(state, dispatched, "source_not_found: " + *catalog);
                return;
            }
        }
        const std::size_t before = photos.size();
        std::erase_if(photos, [&](const auto& p) { return !covered.contains(p.lr_id); });
        std::cerr << fmt::format(
            "[quillo] rerun: sélection de {} élément(s) → {} photo(s) désignée(s), {}/{} retenue(s)\n", nodes,
            covered.size(), photos.size(), before);
    }
    // Ids that match no stored photo drop out without an error: 5 listed ids with 1 unknown give a
    // total of 4.
    if (explicit_list) {
        std::unordered_set<std::string> listed(request.lr_ids.begin(), request.lr_ids.end());
        std::erase_if(photos, [&](const auto& p) { return !listed.contains(p.lr_id); });
    }
    // Taken before finished photos are removed, so progress is measured against the whole request
    // and not against what is left of it.
    const std::uint64_t total = photos.size();

    std::optional<std::string> key;
    // The key is built from scope, catalog and selection, so the same request finds its row again
    // after a restart. An explicit list has no key: it keeps no row and cannot be resumed.
    if (!explicit_list) key = batch_resume::rerun_key(scope, catalog, selection);
    // The key the batch records its progress under; none when it keeps no row.
    std::optional<std::string> resume_key = key;
    const std::string models = batch_resume::model_key(state);
    std::set<std::string> since;
    // Photos analysed while the request waited in the queue need no second run, but only if the
    // models are still those of the time it was queued. After a model change, or when the request
    // names no models, `since` stays empty and nothing is skipped on this ground.
    if (!explicit_list && request.queued_models == models) {
        auto w = state.writer->lock();
        since = batch_resume::analysed_since_in(*w, catalog, static_cast<std::int64_t>(request.queued_at));
    }
    std::uint64_t already_done = 0;
    if (key) {
        // Stored with the resume row, to describe the request for a later launch. The queue time
        // and the models go in together, since one means nothing without the other.
        json work = {{"scope", scope},
                     {"catalog", catalog ? json(*catalog) : json(nullptr)},
                     {"reason", request.reason},
                     {"selection", {{"nodes", selection}}},
                     {"label", label}};
        if (request.queued_models) {
            work["queued_at"] = request.queued_at;
            work["queued_models"] = *request.queued_models;
        }
        // The active chain may belong to another batch; kind and label must both match before it
        // is stored as this one's.
        if (auto chain = state.batches->active_chain.get(); chain && chain->kind == "rerun" && chain->label == label)
            work["chain"] = chain->chain.to_json();
        quillo_core::Result<std::optional<std::set<std::string>>> resumed;
        {
            auto w = state.writer->lock();
            resumed = batch_resume::begin(*w, *key, "rerun", work, models, total, static_cast<std::int64_t>(batch_now()));
        }
        if (!resumed) {
            // Without its row the batch cannot record what it finished: it
            // runs whole, and a quit starts it over.
            durable(fmt::format("BATCH UNTRACKED (rerun) — {}: runs without resumption, its resume row cannot be opened: {}",
                                label, resumed.error().to_string()));
            resume_key.reset();
        } else {
            // A resumed row knows which photos this request finished. A photo
            // its interrupted run replaced but never named was analysed since
            // the request was queued, yet it is not done: only the done rows
            // count.
            if (*resumed) since.clear();
            const std::set<std::string> done = std::move(*resumed).value_or(std::set<std::string>{});
            // With 100 photos and a resumed row naming 30, 70 are left and `already_done` is 30.
            // With a new row and 5 photos analysed since queueing, 95 are left and it is 5.
            std::erase_if(photos, [&](const auto& p) { return done.contains(p.lr_id) || since.contains(p.lr_id); });
            already_done = total - photos.size();
        }
    }
    std::cerr << fmt::format("[quillo] rerun scope={} total={} already_done={}\n", scope, total, already_done);

    bool held = false;
    // Erasing the key consumes the mark: a batch that was paused when restored starts paused this
    // once, and a later run of the same request starts normally.
    if (key)
        held = state.batches->paused_on_restore.with([&](std::set<std::string>& s) { return s.erase(*key) > 0; });
    RunnerBatch init;
    init.kind = "rerun";
    init.scope = scope;
    init.selection = selection;
    init.reason = request.reason;
    init.resume_key = resume_key.value_or("");
    init.total = total;
    // Progress begins at the photos already done, so a resumed batch shows 30 of 100 and not 0 of
    // 70.
    init.done = already_done;
    init.resumed_from = already_done;
    init.start_paused = held;
    // No sequence number means the batch did not begin; nothing has been spawned yet, so returning
    // is enough.
    auto seq = begin_runner_batch(state, dispatched, init);
    if (!seq) return;
    note_server_run_progress(state, already_done, total);
    if (held) quillo_core::best_effort(batch_resume::note_control(state), "[batch] rerun: held control not stored");
    durable(fmt::format("BATCH STARTED (rerun, reason={}) — {}, scope={}, {} photo(s){}{}",
                        request.reason.empty() ? "none" : request.reason, label, scope, total,
                        already_done > 0 ? fmt::format(", resumed at {}", already_done) : "",
                        held ? ", paused" : ""));

    // Shared ownership keeps the job alive for the blocking task and the workers after this
    // function has returned.
    auto pool = std::make_shared<Pool>();
    pool->job.seq = *seq;
    pool->job.resume_key = resume_key;
    pool->job.total = total;
    pool->job.reset = reset;
    pool->job.naming = std::move(naming);
    pool->job.deliver = std::move(deliver);
    pool->job.done = already_done;
    // Moves the ids out of `photos`, which must not be read after this; the total was taken
    // earlier for that reason too.
    for (auto& p : photos) pool->job.photos.push_back({std::move(p.lr_id), std::move(p.thumbnail_path), std::move(p.catalog)});
    pool->request = request;
    pool->label = label;
    pool->chain = state.batches->active_chain.with([&](const std::optional<ActiveChain>& c) {
        return c && c->kind == "rerun" && c->label == label ? std::optional(c->chain) : std::nullopt;
    });
    pool->concurrency = request.concurrency;
    // The workers run on a blocking task, so the dispatcher's thread comes back without waiting
    // for the batch.
    state.blocking->spawn([state, pool] { run_pool(state, pool); });
}

// The runner keeps its own `naming` and `deliver` and copies them into each batch it starts, so
// they serve any number of reruns.
void register_rerun_runner(const BatchContext& state,
                           std::shared_ptr<const quillo_core::keywords::NamingMirrors> naming,
                           KeywordRemovalDelivery deliver) {
    register_batch_runner<Rerun>(state, [naming, deliver](const BatchContext& st, const QueuedWork& work,
                                                          std::uint64_t seq) {
        start_rerun_batch(st, seq, std::get<Rerun>(work), naming, deliver);
    });
}

// Takes up a paused rerun whose workers have all returned. The stored entry is used only if it
// belongs to the current batch and that batch is still paused; otherwise nothing changes and the
// result is false. Checking and clearing happen under one batch lock, so two resumes cannot queue
// the entry twice. This function does not call the dispatcher itself.
bool requeue_halted_rerun(const BatchContext& state) {
    Batches& bs = *state.batches;
    std::optional<QueueEntry> entry;
    bs.batch.with([&](BatchState& b) {
        auto halted = bs.halted_rerun.get();
        if (!halted || halted->seq != b.seq || b.status != BatchStatus::paused) return;
        // The old batch is marked done because the queued entry runs as a new batch; left paused,
        // it would still stand as a batch to resume.
        b.status = BatchStatus::done;
        b.control = BatchControl::run;
        b.halted.clear();
        entry = std::move(halted->entry);
        bs.halted_rerun.set(std::nullopt);
    });
    if (!entry) return false;
    const std::string label = entry->label;
    push_front(state, std::move(*entry));
    durable(fmt::format("BATCH RESUMED (rerun) — {}: queued again at the head", label));
    return true;
}

// Fields of the wrong type count as absent and keep their defaults. The refusals come before
// anything is queued, so a refused request leaves no batch behind. The reply carries the queue id,
// not the batch sequence number.
json handle_rerun(const BatchContext& state, const json& body) {
    // Gives null for a missing field and also for a body that is not an object, so one test on the
    // pointer covers both.
    auto member = [&](const char* k) -> const json* {
        if (!body.is_object()) return nullptr;
        auto it = body.find(k);
        return it == body.end() ? nullptr : &*it;
    };
    Rerun r;
    if (auto* v = member("scope"); v && v->is_string()) r.scope = v->get<std::string>();
    // A negative number is ignored. The unsigned test comes first because a value beyond the
    // signed range would turn negative when read as signed; such a value is accepted and limited
    // later by `rerun_worker_count`.
    if (auto* v = member("concurrency"); v && v->is_number_integer() && (v->is_number_unsigned() || v->get<std::int64_t>() >= 0))
        r.concurrency = v->get<std::uint64_t>();
    if (auto* v = member("catalog"); v && v->is_string() && !v->get_ref<const std::string&>().empty())
        r.catalog = v->get<std::string>();
    if (auto* v = member("reason"); v && v->is_string())
        r.reason = std::string(cut_chars(v->get_ref<const std::string&>(), kReasonChars));
    r.lr_ids = lrcat::rerun_lr_ids(body);
    if (auto* v = member("reset"); v && v->is_boolean()) r.reset = v->get<bool>();
    if (r.reset && r.lr_ids.empty()) return {{"ok", false}, {"error", "reset_needs_photos"}};
    // A rerun is the user's way to try identification again after the
    // previous session's hangs disabled it.
    rearm_species_identification(*state.classify_breaker);
    if (!species_id_available(state)) return {{"ok", false}, {"error", "species_id_off"}};
    if (!detector_available(state)) return {{"ok", false}, {"error", "detector_off"}};

    const std::string label = rerun_label(state, r.catalog);
    bool have_selection = false;
    // The selection counts as given only when all its nodes are strings; one number among them
    // discards the whole list. An empty list does count as given, which keeps the implicit scope
    // below from being applied.
    if (auto* v = member("selection"); v && v->is_object()) {
        if (auto nodes = v->find("nodes"); nodes != v->end() && nodes->is_array() &&
                                           std::all_of(nodes->begin(), nodes->end(), [](const json& n) { return n.is_string(); })) {
            for (const auto& n : *nodes)
                if (!blank(n.get_ref<const std::string&>())) r.selection.push_back(n.get<std::string>());
            have_selection = true;
        }
    }
    if (!have_selection && r.catalog) {
        // The hook is copied out under the lock and called after it is released, so a slow lookup
        // does not block the runner table.
        auto hooks = state.batches->runners.with([](const RunnerTable& t) { return t.lr.implicit_lr_scope; });
        if (hooks)
            if (auto implicit = hooks(state, *r.catalog)) r.selection = std::move(*implicit);
    }
    auto chain = BatchChain::from_body(body);
    // Queue time and models are recorded now, not at the start, so that `start_rerun_batch` can
    // tell which photos were analysed in between.
    r.queued_at = batch_now();
    r.queued_models = batch_resume::model_key(state);
    const std::uint64_t id = enqueue_batch_in_chain(state, "rerun", label, std::move(r), std::move(chain));
    try_dispatch_next(state);
    return {{"ok", true}, {"queued", id}};
}

// Counts what a rerun would cover without queueing anything. Only "unvalidated" narrows the count,
// as in `start_rerun_batch`; other scopes count all photos. A failed read answers a total of 0 and
// no sources.
json handle_rerun_preview(const BatchContext& state, const std::string& scope) {
    std::vector<std::pair<std::string, std::int64_t>> rows;
    {
        auto r = state.read_pool->lock();
        if (auto counted = quillo_core::store::rerun_counts_by_source(*r, scope == "unvalidated"))
            rows = std::move(*counted);
    }
    std::int64_t total = 0;
    json sources = json::array();
    for (const auto& [catalog, count] : rows) {
        total += count;
        // Photos without a catalog are in the total but not listed as a source: 3 photos in one
        // catalog and 2 without give a total of 5 and a single source of 3.
        if (!catalog.empty() && count > 0) sources.push_back({{"catalog", catalog}, {"photos", count}});
    }
    return {{"scope", scope}, {"total", total}, {"sources", std::move(sources)}};
}

void register_rerun_routes(Router& router, const BatchContext& state) {
    router.post("/rerun", blocking_handler(*state.blocking, [state](Request& req) {
                    // A request without JSON is passed on as null, which the field lookup in
                    // `handle_rerun` reads as no fields given.
                    return Response::json(handle_rerun(state, req.json ? *req.json : json()));
                }),
                RouteOptions().json());
    router.get("/rerun/preview", blocking_handler(*state.blocking, [state](Request& req) {
                   // Without a scope in the query the preview counts the unvalidated photos.
                   std::string scope = "unvalidated";
                   if (auto s = req.query_value("scope")) scope = std::string(*s);
                   return Response::json(handle_rerun_preview(state, scope));
               }));
}

}  // namespace quillo_tauri::server
