/*
 * Turns rows of the resume tables back into queued batches. The launch snapshot of keys and times
 * limits which rows count: one that is new or changed since then is passed over. The polling entry
 * point waits for the models, then runs the restore once and dispatches if anything was queued.
 * The restore reads all candidate rows under a single writer lock, lets it go, then judges each
 * row, marks the held ones and queues them. Later database steps take the writer lock again for
 * themselves, so the loop must not run while it is held.
 */
#include "app/batch/restore_interrupted.h"

#include <fmt/format.h>

#include "app/batch/batch_resume.h"
#include "app/batch/batch_state.h"
#include "app/batch/dispatch.h"
#include "app/batch/import_switches.h"
#include "app/classify/classify_image.h"
#include "app/lightroom/catalog_services.h"
#include "app/lightroom/registry.h"
#include "app/runtime/periodic.h"
#include "core/lightroom/catalog_open.h"
#include "core/support/applog.h"
#include "core/support/best_effort.h"

namespace quillo_tauri::server {

using nlohmann::json;
using quillo_core::applog::durable;
using quillo_core::db::params;

namespace {

struct Interrupted {
    std::string key;
    std::string kind;
    std::string model_key;
    json work;
    std::uint64_t done = 0;
    std::uint64_t total = 0;
    bool paused = false;
};

// The connection comes from a writer lock the caller already holds. The two deletes are
// independent: when the first fails, the second still runs.
void forget_row(quillo_core::db::Connection& conn, const std::string& key) {
    quillo_core::best_effort(conn.execute("DELETE FROM batch_resume_done WHERE key = ?", params(key)),
                             "[batch] restore: done photos not deleted");
    quillo_core::best_effort(conn.execute("DELETE FROM batch_resume WHERE key = ?", params(key)),
                             "[batch] restore: resume row not deleted");
}

std::optional<std::string> text_of(const json& work, const char* key) {
    auto it = work.find(key);
    if (it == work.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// The nodes of a stored `LrSelection`; anything that does not read as one
// is an empty selection.
std::vector<std::string> nodes_of(const json& work) {
    std::vector<std::string> out;
    auto it = work.find("selection");
    if (it == work.end() || !it->is_object()) return out;
    auto nodes = it->find("nodes");
    if (nodes == it->end() || !nodes->is_array()) return out;
    // Blank or non-string entries are dropped one by one. A list holding only such entries ends up
    // empty, and work_to_queue then treats the batch as covering the whole source.
    for (const auto& n : *nodes)
        if (n.is_string() && n.get_ref<const std::string&>().find_first_not_of(" \t\r\n\f\v") != std::string::npos)
            out.push_back(n.get<std::string>());
    return out;
}

// Stricter than nodes_of: a single entry that is not a string discards the whole list, so a
// damaged list is never narrowed to its readable part. An empty array stays an empty list,
// distinct from nullopt.
Albums albums_of(const json& work) {
    auto it = work.find("albums");
    if (it == work.end() || !it->is_array()) return std::nullopt;
    std::vector<std::string> out;
    for (const auto& a : *it) {
        if (!a.is_string()) return std::nullopt;
        out.push_back(a.get<std::string>());
    }
    return out;
}

std::optional<std::uint64_t> unsigned_of(const json& work, const char* key) {
    auto it = work.find(key);
    if (it == work.end() || !it->is_number_integer()) return std::nullopt;
    // The parser stores 5 as unsigned and -1 as signed, so the signed branch below mainly turns
    // negatives into nullopt. A float such as 2.0 has already been refused above.
    if (it->is_number_unsigned()) return it->get<std::uint64_t>();
    auto v = it->get<std::int64_t>();
    return v >= 0 ? std::optional<std::uint64_t>(static_cast<std::uint64_t>(v)) : std::nullopt;
}

// Phase 1: expired and unreadable rows go, cancelled ones stay untouched.
std::vector<Interrupted> read_interrupted(const BatchContext& state, std::uint64_t now, const LaunchRows* at_launch) {
    std::vector<Interrupted> out;
    auto w = state.writer->lock();
    struct Row {
        std::string key, kind, work, control, model_key;
        std::int64_t total, updated_at;
    };
    // Rows are copied out first, so the deletes and counts below do not run on the connection
    // while the SELECT is still being stepped.
    std::vector<Row> rows;
    auto q = w->query("SELECT key, kind, work, control, model_key, total, updated_at FROM batch_resume ORDER BY "
                      "updated_at");
    if (!q) {
        durable("[batch] restore: resume rows not read: " + q.error().to_string());
        return out;
    }
    auto read = q->for_each([&](const quillo_core::db::Row& r) {
        rows.push_back({r.str(0), r.str(1), r.str(2), r.str(3), r.str(4), r.i64(5), r.i64(6)});
        return true;
    });
    if (!read) {
        durable("[batch] restore: resume rows not read: " + read.error().to_string());
        return out;
    }
    for (auto& row : rows) {
        if (at_launch) {
            // A row seen at launch with time 100 that now reads 160 was rewritten by this process
            // and is skipped. This comes before the age and parse checks, so such a row is not
            // deleted either.
            const auto seen = at_launch->find(row.key);
            if (seen == at_launch->end() || seen->second != row.updated_at) continue;
        }
        // A clock before 1970 reads 0: no row expires on such a launch.
        const std::int64_t age = static_cast<std::int64_t>(now) - std::max<std::int64_t>(0, row.updated_at);
        // An update time in the future gives a negative age and so never expires here.
        if (now > 0 && age > batch_resume::kResumeMaxAge) {
            forget_row(*w, row.key);
            continue;
        }
        // The age check has already run, so a row with any other control value is kept only until
        // it gets too old.
        if (row.control != "run" && row.control != "pause") continue;
        // With exceptions off, bad JSON comes back as a discarded value, which the next check
        // turns into a deletion.
        json work = json::parse(row.work, nullptr, false);
        if (work.is_discarded() || !work.is_object()) {
            forget_row(*w, row.key);
            continue;
        }
        auto done = w->query_i64("SELECT COUNT(*) FROM batch_resume_done WHERE key = ?", params(row.key));
        // A failed count reads as 0 done. That overstates what is left, which makes the batch more
        // likely to come back held. Negative numbers are raised to 0 below, since the cast would
        // wrap them to huge totals.
        std::int64_t d = done && *done ? **done : 0;
        out.push_back({row.key, row.kind, row.model_key, std::move(work), static_cast<std::uint64_t>(std::max<std::int64_t>(d, 0)),
                       static_cast<std::uint64_t>(std::max<std::int64_t>(row.total, 0)), row.control == "pause"});
    }
    return out;
}

// The direct analysis step: whether the row is queued again (its work then
// carries "restored_at_done").
bool lrcat_may_resume(const BatchContext& state, Interrupted& it, std::uint64_t now) {
    const std::string name = text_of(it.work, "name").value_or("");
    auto path = lrcat::lrcat_path_for(state, name);
    // Refusing here leaves the row as it is, so a later launch can try again once the catalog is
    // reachable.
    if (!lr_direct_analysis_on(state) || !path || !quillo_core::lrcat::direct_available(*path)) {
        durable(fmt::format(
            "BATCH NOT RESUMED (lrcat) — {}: the direct analysis cannot run (catalog or previews unavailable)", name));
        return false;
    }
    auto w = state.writer->lock();
    const auto since = static_cast<std::int64_t>(unsigned_of(it.work, "since").value_or(0));
    const std::uint64_t count = batch_resume::analysed_since(*w, name, since).size();
    // Stops a batch that gets nowhere from being queued at every launch. With 40 stored by the
    // last restore, a count of 40 cancels the row and 41 lets it go on. A first restore has no
    // stored number and passes.
    if (auto before = unsigned_of(it.work, "restored_at_done"); before && count <= *before) {
        quillo_core::best_effort(w->execute("UPDATE batch_resume SET control = ?, updated_at = ? WHERE key = ?",
                                            params(std::string("cancel"), now, it.key)),
                                 "[batch] restore: resume control not stored");
        durable(fmt::format("BATCH NOT RESUMED (lrcat) — {}: no progress since the last launch resumed it ({} done)",
                            name, count));
        return false;
    }
    // Stored before the batch is queued, so the next launch can compare even if this run ends
    // abruptly. updated_at is left alone: the row's age still counts from its last real update.
    it.work["restored_at_done"] = count;
    quillo_core::best_effort(w->execute("UPDATE batch_resume SET work = ? WHERE key = ?",
                                        params(batch_resume::canonical_json(it.work), it.key)),
                             "[batch] restore: resume work not stored");
    return true;
}

struct ToQueue {
    std::string kind;
    std::string label;
    QueuedWork work;
    std::string description;
    bool scoped = false;  // a selection or album list, not a whole source
};

// Returns nullopt for an unknown kind or a missing name. The caller then just moves on, so the row
// stays in the store.
std::optional<ToQueue> work_to_queue(const Interrupted& it) {
    const json& w = it.work;
    if (it.kind == "lrcat") {
        auto name = text_of(w, "name");
        if (!name) return std::nullopt;
        auto nodes = nodes_of(w);
        // Must be read before nodes is moved into the work below, which would leave it empty.
        bool scoped = !nodes.empty();
        return ToQueue{"lr", *name,
                       LightroomBatch{false, *name, text_of(w, "scope").value_or("new"), std::move(nodes)},
                       "interrupted direct analysis", scoped};
    }
    if (it.kind == "apple" || it.kind == "lrcloud") {
        auto name = text_of(w, "name");
        if (!name) return std::nullopt;
        Albums albums = albums_of(w);
        // A missing list and an empty one both mean the whole source, so neither counts as scoped.
        bool scoped = albums && !albums->empty();
        QueuedWork work = it.kind == "apple" ? QueuedWork(AppleScan{*name, albums}) : QueuedWork(LrCloudScan{*name, albums});
        return ToQueue{it.kind, *name, std::move(work), "interrupted scan", scoped};
    }
    if (it.kind == "rerun") {
        Rerun r;
        r.scope = text_of(w, "scope").value_or("all");
        r.catalog = text_of(w, "catalog");
        r.reason = text_of(w, "reason").value_or("");
        r.selection = nodes_of(w);
        auto queued_at = unsigned_of(w, "queued_at");
        auto queued_models = text_of(w, "queued_models");
        // The queue time and its models are taken as a pair or not at all; one without the other
        // is ignored.
        if (queued_at && queued_models) {
            r.queued_at = *queued_at;
            r.queued_models = *queued_models;
        }
        bool scoped = !r.selection.empty();
        return ToQueue{"rerun", text_of(w, "label").value_or("Re-analysis"), std::move(r),
                       fmt::format("{}/{} done before the quit", it.done, it.total), scoped};
    }
    return std::nullopt;
}

}  // namespace

LaunchRows resume_rows_at_launch(const BatchContext& state) {
    LaunchRows out;
    auto w = state.writer->lock();
    auto q = w->query("SELECT key, updated_at FROM batch_resume");
    // After a failed read the snapshot is empty or partial. Rows absent from it are not restored
    // in this launch but stay stored.
    if (!q) {
        durable("[batch] restore: resume rows not read: " + q.error().to_string());
        return out;
    }
    auto read = q->for_each([&](const quillo_core::db::Row& r) {
        out.emplace(r.str(0), r.i64(1));
        return true;
    });
    if (!read) durable("[batch] restore: resume rows not read: " + read.error().to_string());
    return out;
}

std::size_t restore_interrupted(const BatchContext& state, const LaunchRows* at_launch) {
    return restore_interrupted_at(state, at_launch, batch_now());
}

std::size_t restore_interrupted_at(const BatchContext& state, const LaunchRows* at_launch, std::uint64_t now) {
    const std::string models = batch_resume::model_key(state);
    std::size_t queued = 0;
    for (auto& it : read_interrupted(state, now, at_launch)) {
        // Only a rerun is tied to the models it was started with. When they differ, the row is
        // deleted rather than continued with results from two sets of models.
        if (it.kind == "rerun" && it.model_key != models) {
            {
                auto w = state.writer->lock();
                forget_row(*w, it.key);
            }
            durable(fmt::format("BATCH NOT RESUMED (rerun) — models changed ({} → {}), {}/{} done before",
                                it.model_key, models, it.done, it.total));
            continue;
        }
        if (it.kind == "lrcat" && !lrcat_may_resume(state, it, now)) continue;
        auto q = work_to_queue(it);
        if (!q) continue;

        // Guards the unsigned subtraction. With a scoped batch of 1200, 700 done leaves 500 and it
        // runs; 699 done leaves 501 and it is held. An unscoped batch is held whatever is left.
        const std::uint64_t left = it.total > it.done ? it.total - it.done : 0;
        const bool held_by_rules = !it.paused && (!q->scoped || left > kRestoreHeldAbove);
        // The key is marked before the batch enters the queue, so no dispatch can pick it up in
        // between without the mark.
        if (it.paused || held_by_rules)
            state.batches->paused_on_restore.with([&](std::set<std::string>& s) { s.insert(it.key); });
        enqueue_batch_in_chain(state, q->kind, q->label, std::move(q->work), BatchChain::from_body(it.work));
        durable(fmt::format("BATCH RESTORED ({}) — {}, {}{}", q->kind, q->label, q->description,
                            it.paused       ? ", paused"
                            : held_by_rules ? ", paused (whole source or large: waits for « Resume »)"
                                            : ""));
        ++queued;
    }
    return queued;
}

// The defaults give 450 checks 2 seconds apart, about 15 minutes. Both models must be ready in the
// same check, and the restore runs at most once.
void restore_interrupted_when_ready(const BatchContext& state, const LaunchRows& at_launch, std::stop_token stop,
                                    int checks, std::chrono::milliseconds interval) {
    for (int i = 0; i < checks; ++i) {
        if (detector_available(state) && species_id_available(state)) {
            if (restore_interrupted(state, &at_launch) > 0) try_dispatch_next(state);
            return;
        }
        // A stop request ends the wait without touching the rows.
        if (!sleep_for(stop, interval)) return;
    }
}

}  // namespace quillo_tauri::server
