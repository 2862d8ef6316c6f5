/*
 * Runs the passes that recompute stored results over the whole collection, on request or after
 * start-up, and reports how far the long ones are. The rarity, aesthetics and taxonomy passes
 * share one pattern: run, log a failure, and set a marker if the pass ran. Thumbnails go another
 * way: stored files are rewritten from disk first, and photos whose file is too small are asked of
 * the plug-in in small portions. `feed_recalc` hands out a portion, `note_recalc_delivery` counts
 * an awaited answer and feeds again, and both work on the one `RecalcProgress` in `Batches`, under
 * its lock.
 */
#include "app/batch/recompute.h"

#include <cstdio>

#include <fmt/format.h>

#include "app/batch/batch_state.h"
#include "app/batch/plugin_link.h"
#include "app/classify/lineage_backfill.h"
#include "app/classify/rarity.h"
#include "app/images/display.h"
#include "app/images/thumb_cache.h"
#include "app/platform/lightroom.h"
#include "app/quality/aesthetics_pass.h"
#include "app/review/photo_ids.h"
#include "app/runtime/blocking_pool.h"
#include "app/runtime/plugin_state.h"
#include "app/runtime/settings_mirrors.h"
#include "core/db/data_gen.h"
#include "core/migrations/settings.h"
#include "core/store/detections.h"
#include "core/store/rerun_photos.h"
#include "core/support/applog.h"
#include "core/support/best_effort.h"

namespace quillo_tauri::server {

using nlohmann::json;
using quillo_core::applog::durable;
using Clock = std::chrono::steady_clock;

namespace {

// The start-up backfill runs again while its marker is not "1", so the
// marker is set only after a recompute that ran and succeeded.
void mark_backfilled(const BatchContext& state, const char* marker) {
    // Takes the writer lock itself, so callers come here without holding it.
    auto w = state.writer->lock();
    quillo_core::best_effort(quillo_core::database_migrations::set_setting(*w, marker, "1"),
                             fmt::format("[recompute] {} not stored", marker));
}

}  // namespace

// An empty `ran` covers both a pass that threw and one that did not run. Either way the reply is
// still ok, with both counts at 0, and the marker is left as it was.
json handle_iucn_recompute(const BatchContext& state) {
    std::optional<IucnBackfill> ran;
    try {
        ran = run_iucn_backfill(*state.writer, *state.taxonomy);
    } catch (const std::exception& e) {
        durable(fmt::format("[iucn] recompute failed: {}", e.what()));
    }
    if (ran) mark_backfilled(state, "iucn_backfilled");
    return {{"ok", true}, {"images", ran ? ran->images : 0}, {"detections", ran ? ran->detections : 0}};
}

// Works like the rarity recompute under its own marker. The photo count is answered as "images",
// so both recomputes reply with the same keys.
json handle_aesthetics_recompute(const BatchContext& state) {
    std::optional<AestheticsBackfill> ran;
    try {
        ran = run_aesthetics_backfill(state);
    } catch (const std::exception& e) {
        durable(fmt::format("[aesthetics] recompute failed: {}", e.what()));
    }
    if (ran) mark_backfilled(state, "aesthetics_backfilled");
    return {{"ok", true}, {"images", ran ? ran->photos : 0}, {"detections", ran ? ran->detections : 0}};
}

// Gives up the photos still waiting for identification, then counts what is left. Both steps use
// the same confidence floor, read once, and the same hold of the writer lock, so no other writer
// changes the photos between them. When giving up fails, the error is logged and the reply says 0
// skipped beside the real pending count.
json handle_bioclip_skip_pending(const BatchContext& state) {
    const float floor = state.mirrors->rtdetr_min_confidence.get();
    auto w = state.writer->lock();
    std::int64_t skipped = 0;
    if (auto n = quillo_core::store::give_up_pending_identification(*w, floor))
        skipped = *n;
    else
        durable("[bioclip] skip-pending: " + n.error().to_string());
    const std::int64_t pending = detections::count_unclassified_images(*w, floor);
    return {{"ok", true}, {"skipped", skipped}, {"bioclipPending", pending}};
}

// The three locks (batch, recalculation, plug-in queue) are taken one after the other and never
// nested. Ids are therefore collected in `take` first and turned into actions only once the
// progress lock is free.
bool feed_recalc(Batches& batches, bridge::PluginState& plugin) {
    const bool lr_batch =
        batches.batch.with([](const BatchState& b) { return b.status == BatchStatus::running && b.kind == "lr"; });
    if (lr_batch) return false;
    std::vector<std::string> take;
    std::uint32_t size = 0;
    batches.recalc.with([&](RecalcProgress& p) {
        if (!p.active || p.queue.empty()) return;
        // Forgetting lost requests only levels `sent` with `completed`; their ids stay in
        // `pending`, so a late answer is still counted.
        const auto now = Clock::now();
        // Requests without an answer for this long are taken as lost.
        if (p.last_activity && now - *p.last_activity > kRecalcLost) p.sent = p.completed;
        // A late answer can push `completed` above `sent`, and the unsigned subtraction would then
        // wrap to a huge number; the test makes it 0.
        const std::uint64_t outstanding = p.sent > p.completed ? p.sent - p.completed : 0;
        // With 20 sent and 10 completed, 10 are outstanding, so room is 6 and this call hands out
        // 6. With nothing outstanding, room is 16 but the limit per call holds it to 8.
        const std::uint64_t room = outstanding >= kRecalcOutstanding ? 0 : kRecalcOutstanding - outstanding;
        while (!p.queue.empty() && take.size() < std::min(kRecalcPerFeed, room)) {
            take.push_back(std::move(p.queue.front()));
            p.queue.pop_front();
        }
        // Only a request handed out moves the clock: a feed that found no
        // room must not keep lost requests alive for ever.
        if (!take.empty()) {
            p.sent += take.size();
            p.last_activity = now;
        }
        // Copied out under the lock because the actions are built after it is released, when a new
        // recalculation may already have replaced the progress.
        size = p.size;
    });
    if (take.empty()) return false;
    std::lock_guard lock(plugin.queue_mu);
    for (auto& id : take)
        plugin.pending_actions.push_back(
            bridge::write_pending_action(bridge::action::RequestHires{std::move(id), size, bridge::HiresPrio::background}));
    return true;
}

bool feed_recalc(const BatchContext& state) { return state.plugin && feed_recalc(*state.batches, *state.plugin); }

// Erasing the id from `pending` is what makes a delivery count once: a second image of the same
// photo, or one nobody waited for, finds nothing to erase and changes nothing. The last awaited
// photo ends the recalculation. The next feed comes after the progress lock is released, since
// `feed_recalc` takes that lock again.
void note_recalc_delivery(const BatchContext& state, const std::string& lr_id) {
    bool counted = state.batches->recalc.with([&](RecalcProgress& p) {
        if (!p.active || p.pending.erase(lr_id) == 0) return false;
        ++p.completed;
        p.last_activity = Clock::now();
        if (p.completed >= p.total) p.active = false;
        return true;
    });
    if (counted && feed_recalc(state) && state.plugin) bridge::wake_polls(*state.plugin);
}

// Works in three steps: list the photos under the writer lock, rewrite the files without it, then
// record the outcome. The image work is the long part, and other writers can go on during it. A
// listing that fails leaves no rows, so nothing is recalculated.
json handle_recalculate_thumbnails(const BatchContext& state) {
    const std::uint32_t size = state.mirrors->thumbnail_size.get();
    // Read once, so the choice between asking the plug-in and only counting, the stored progress
    // and the reply all agree even if Lightroom connects or leaves meanwhile.
    const bool connected = lr_is_connected(state);
    std::vector<images::RecalcRow> rows;
    {
        auto w = state.writer->lock();
        if (auto c = quillo_core::store::rerun_candidates(*w, false, std::nullopt))
            for (auto& r : *c) rows.push_back({std::move(r.lr_id), std::move(r.thumbnail_path)});
    }
    // Rewritten files go through a temporary sibling and a rename, so a
    // crash never leaves a truncated thumbnail.
    const auto out = images::recalculate_thumbnails(rows, state.thumbnails_dir, size);
    // Only photos whose file was shrunk get a new version stamp, all with the same time; the
    // writer lock is not taken when there are none.
    if (!out.shrunk.empty()) {
        const auto now = static_cast<std::int64_t>(batch_now());
        auto w = state.writer->lock();
        for (const auto& id : out.shrunk) images::stamp_thumb_version(*w, id, false, now);
    }
    std::uint64_t requested = 0, needs_lightroom = 0;
    state.batches->recalc.with([&](RecalcProgress& p) {
        // Starting from a fresh value drops the queue and the awaited ids of an earlier
        // recalculation, so its late deliveries no longer count unless the new one waits for the
        // same photo.
        p = RecalcProgress{};
        if (connected) {
            p.queue.assign(out.too_small.begin(), out.too_small.end());
            p.pending.insert(out.too_small.begin(), out.too_small.end());
            p.total = out.too_small.size();
        } else {
            // Without the plug-in nothing is queued, `total` stays 0 and the recalculation is
            // inactive from the start; the photos are only counted for the reply.
            p.needs_lightroom = out.too_small.size();
        }
        p.recalculated = out.examined;
        p.size = size;
        p.lr_connected = connected;
        p.active = p.total > 0;
        if (p.active) p.last_activity = Clock::now();
        requested = p.total;
        needs_lightroom = p.needs_lightroom;
    });
    // `feed_recalc` returns true only when there is a plug-in state, which is why the pointer
    // needs no test of its own here.
    if (feed_recalc(state)) bridge::wake_polls(*state.plugin);
    return {{"ok", true},
            {"recalculated", out.examined},
            {"requested", requested},
            {"needsLightroom", needs_lightroom},
            {"lrConnected", connected},
            {"size", size}};
}

json handle_recalculate_progress(const BatchContext& state) {
    return state.batches->recalc.with([](const RecalcProgress& p) {
        return json{{"active", p.active},       {"total", p.total},
                    {"completed", p.completed}, {"recalculated", p.recalculated},
                    {"needsLightroom", p.needs_lightroom}, {"lrConnected", p.lr_connected}};
    });
}

// An idle validation reports zeros instead of the counts its last run left behind.
json handle_validate_progress(const BatchContext& state) {
    const auto v = state.batches->validate_progress.get();
    if (v.active) return {{"active", true}, {"done", v.done}, {"total", v.total}};
    return {{"active", false}, {"done", 0}, {"total", 0}};
}

// The two passes are independent: a failure of the first is logged and the second still runs. Each
// marker is read under a short lock of its own, released before the pass starts, because the pass
// is handed the writer itself.
void run_startup_taxonomy_backfills(const BatchContext& state) {
    namespace dm = quillo_core::database_migrations;
    auto done = [&](const char* marker) {
        auto w = state.writer->lock();
        // A marker that was never stored reads as "0", so the pass runs.
        return dm::get_setting(*w, marker, "0") == "1";
    };
    if (!done("iucn_backfilled")) {
        std::optional<IucnBackfill> ran;
        try {
            ran = run_iucn_backfill(*state.writer, *state.taxonomy);
        } catch (...) {
            quillo_core::log_caught("[iucn] start-up backfill");
        }
        if (ran) {
            mark_backfilled(state, "iucn_backfilled");
            if (ran->images > 0)
                std::fprintf(stderr, "[quillo] backfilled IUCN rarity for %lld images (%lld detections)\n",
                             static_cast<long long>(ran->images), static_cast<long long>(ran->detections));
        }
    }
    if (!done("validated_taxonomy_backfilled_v2")) {
        std::optional<ValidatedTaxonomyBackfill> ran;
        try {
            ran = run_validated_taxonomy_backfill(*state.writer, *state.taxonomy);
        } catch (...) {
            quillo_core::log_caught("[taxonomie-validee] rattrapage");
        }
        if (ran) {
            mark_backfilled(state, "validated_taxonomy_backfilled_v2");
            if (ran->detections > 0)
                durable(fmt::format(
                    "[taxonomie-validee] rattrapage: {} detection(s) regroupee(s) sur l'espece corrigee",
                    ran->detections));
        }
    }
}

void register_recompute_startup_steps(StartupSteps& steps, const BatchContext& state) {
    add_startup_step(steps, HookPoint::after_server_bound, "taxonomy backfills", [state] {
        // The task outlives this registration, so it holds its own copy of `state`. The hold and
        // the background-writes scope last until both passes are over. The outer catch takes what
        // the passes do not handle themselves, such as a marker that cannot be read.
        state.blocking->spawn([state] {
            try {
                OneShotHold hold("taxonomy backfills");
                quillo_core::db::BackgroundWritesScope background;
                run_startup_taxonomy_backfills(state);
            } catch (...) {
                quillo_core::log_caught("taxonomy backfills");
            }
        });
    });
}

void register_recompute_routes(Router& router, const BatchContext& state) {
    auto post = [&](const char* path, json (*fn)(const BatchContext&)) {
        // The POST handlers go to the blocking pool because they wait for the database and rewrite
        // images. The two GET routes below only copy progress kept in memory, so they answer on
        // the I/O thread.
        router.post(path, blocking_handler(*state.blocking, [state, fn](Request&) { return Response::json(fn(state)); }));
    };
    post("/iucn/recompute", handle_iucn_recompute);
    post("/aesthetics/recompute", handle_aesthetics_recompute);
    post("/bioclip/skip-pending", handle_bioclip_skip_pending);
    post("/thumbnails/recalculate", handle_recalculate_thumbnails);
    router.get("/thumbnails/recalculate",
               sync_handler([state](Request&) { return Response::json(handle_recalculate_progress(state)); }),
               RouteOptions().on_io_thread());
    router.get("/validate-progress",
               sync_handler([state](Request&) { return Response::json(handle_validate_progress(state)); }),
               RouteOptions().on_io_thread());
}

}  // namespace quillo_tauri::server
