/*
 * Finds photos with boxes that still have no species candidates and classifies them again from
 * their thumbnails. The watchdog counts them periodically and, when a resume is due, queues
 * run_bioclip_resume on the blocking pool; the resume_running flag keeps it to one pass at a time.
 * The heartbeat part is separate: it reports a count stored in the species slot and refreshes it
 * in the background once it is too old.
 */
#include "app/classify/backlog.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "app/runtime/blocking_pool.h"
#include "app/classify/classify_hooks.h"
#include "app/classify/reclassify.h"
#include "app/review/photo_ids.h"
#include "core/db/gate.h"
#include "app/models/species_slot.h"
#include "app/runtime/periodic.h"
#include "app/classify/classify_context.h"
#include "app/runtime/gates.h"
#include "app/runtime/settings_mirrors.h"
#include "core/support/applog.h"
#include "core/support/best_effort.h"

namespace quillo_tauri::server {

namespace db = quillo_core::db;
using quillo_core::applog::durable;

namespace {

// The boxes of the backlog, for the detection alias "d"; one bind: the
// detector threshold.
std::string backlog_where() {
    // COALESCE matters: comparing a NULL flag with FALSE gives NULL, which would drop the box. A
    // box without a detector confidence is included. The attempt cap ends the retries for boxes
    // that never get candidates.
    return fmt::format(
        "i.thumbnail_path IS NOT NULL AND COALESCE(d.manual, FALSE) = FALSE "
        "AND (d.rtdetr_confidence IS NULL OR d.rtdetr_confidence >= ?) "
        "AND (d.candidates IS NULL OR d.candidates = '' OR d.candidates = '[]') "
        "AND COALESCE(d.insect_gated, FALSE) = FALSE AND COALESCE(d.blur_gated, FALSE) = FALSE "
        "AND COALESCE(d.low_quality_gated, FALSE) = FALSE AND COALESCE(d.bioclip_attempts, 0) < {}",
        kBacklogAttemptCap);
}

bool engine_loaded(const ClassifyContext& state) { return state.species && current_engine(*state.species) != nullptr; }

// Clears a flag when the scope ends, however it ends.
class FlagReset {
public:
    // Does not set the flag: the creator must already have claimed it.
    explicit FlagReset(std::atomic<bool>& flag) : flag_(flag) {}
    ~FlagReset() { flag_.store(false); }
    // A copy would clear the flag at its own end while the first holder was still working.
    FlagReset(const FlagReset&) = delete;
    FlagReset& operator=(const FlagReset&) = delete;

private:
    std::atomic<bool>& flag_;
};

}  // namespace

quillo_core::Result<std::vector<BacklogEntry>> bioclip_backlog(db::Connection& conn, float min_confidence) {
    // DISTINCT because the work is done per photo: one with three open boxes is listed once.
    auto q = TRY(conn.query("SELECT DISTINCT i.lr_id, i.thumbnail_path FROM images i "
                            "JOIN detections d ON d.image_id = i.id WHERE " +
                                backlog_where(),
                            db::params(min_confidence)));
    auto rows = TRY(q.rows());
    std::vector<BacklogEntry> out;
    out.reserve(rows.size());
    for (const auto& r : rows) out.push_back({r.str(0), r.str(1)});
    return out;
}

std::int64_t count_backlog_photos(db::Connection& conn, float min_confidence) {
    auto n = conn.query_i64("SELECT COUNT(DISTINCT d.image_id) FROM detections d JOIN images i ON i.id = d.image_id "
                            "WHERE " +
                                backlog_where(),
                            db::params(min_confidence));
    // A failed query also gives 0, which the watchdog treats as an empty backlog.
    return n && *n ? **n : 0;
}

std::size_t run_bioclip_resume(const ClassifyContext& state) {
    auto& running = state.species->resume_running;
    // exchange returns the previous value, so true means another pass is running. The reset object
    // is created only after this test; otherwise a refused caller would clear the running pass's
    // flag.
    if (running.exchange(true)) return 0;
    FlagReset reset(running);

    // Checked again here because the engine or the setting may have changed while the task was
    // queued.
    if (!engine_loaded(state) || !state.mirrors->bioclip_enabled.get()) return 0;
    const float min_conf = state.mirrors->rtdetr_min_confidence.get();
    std::vector<BacklogEntry> entries;
    {
        // The writer is locked for the listing only and is free again before the workers start.
        auto w = state.writer->lock();
        auto b = bioclip_backlog(*w, min_conf);
        if (!b) {
            fmt::print(stderr, "[quillo] bioclip resume query error: {}\n", b.error().to_string());
            return 0;
        }
        entries = std::move(*b);
    }
    if (entries.empty()) return 0;
    fmt::print(stderr, "[quillo] bioclip resume: reclassifying {} image(s) with unclassified detections\n",
               entries.size());

    // Each fetch_add hands out a different index, so no entry is taken twice. With two workers and
    // three entries, they draw 0, 1 and 2, then 3 and 4, which end them.
    std::atomic<std::size_t> next{0};
    const std::size_t workers = std::min(entries.size(), kResumeWorkers);
    {
        // The threads use entries and next by reference, so this vector sits in an inner scope
        // whose end joins them while both still exist.
        std::vector<std::jthread> threads;
        threads.reserve(workers);
        for (std::size_t i = 0; i < workers; ++i) {
            threads.emplace_back([&state, &entries, &next] {
                set_thread_name("bioclip-resume");
                db::BackgroundWritesScope background;
                for (;;) {
                    const std::size_t k = next.fetch_add(1);
                    if (k >= entries.size()) return;
                    const auto& e = entries[k];
                    // An exception leaving a thread's function would terminate the process; caught
                    // per photo, it costs only that photo.
                    try {
                        reclassify_image_from_thumb(state, e.lr_id, e.thumbnail_path, std::nullopt, std::nullopt);
                    } catch (...) {
                        quillo_core::log_caught(fmt::format("bioclip resume {}: unexpected failure", e.lr_id));
                    }
                }
            });
        }
    }  // the workers are joined here
    fmt::print(stderr, "[quillo] bioclip resume complete ({} image(s))\n", entries.size());
    // Counts the photos listed, including those whose classification failed.
    return entries.size();
}

void resume_bioclip_backlog(const ClassifyContext& state) {
    state.blocking->spawn([state] {
        try {
            run_bioclip_resume(state);
        } catch (...) {
            quillo_core::log_caught("bioclip resume: unexpected failure");
        }
    });
}

// Returns true only when it called start_resume. The cheap checks come first, so the gate and a
// reader are taken only when a resume is possible.
bool BacklogWatchdog::cycle(const ClassifyContext& state, const std::function<void()>& start_resume) {
    if (!engine_loaded(state)) return false;
    if (!state.mirrors->bioclip_enabled.get()) return false;
    // While photos flow in or a batch runs, they are classified as they come.
    if (classify_photos_flowing(state) || classify_batch_running(state)) {
        reset();
        return false;
    }
    // Leaves the counters alone, so waiting for a running pass does not use up a retry.
    if (state.species->resume_running.load()) return false;

    const float min_conf = state.mirrors->rtdetr_min_confidence.get();
    std::int64_t count = 0;
    {
        auto analysis = state.gates->analysis_gate.read();
        auto r = state.read_pool->lock();
        count = count_backlog_photos(*r, min_conf);
    }
    if (count == 0) {
        reset();
        return false;
    }
    // With a limit of 3, a count of 40 that never moves is resumed in three cycles and refused in
    // the fourth. A change to 38 sets the retries back to 0 and resumes again.
    if (count == last_count_) {
        // The same backlog after three resumes is stuck: wait for it to change.
        if (retries_ >= kWatchdogRetryLimit) return false;
    } else {
        retries_ = 0;
    }
    fmt::print(stderr, "[quillo] bioclip watchdog: {} unclassified image(s) — resuming (retry {}/{})\n", count,
               retries_ + 1, kWatchdogRetryLimit);
    last_count_ = count;
    ++retries_;
    start_resume();
    return true;
}

void spawn_bioclip_watchdog(PeriodicRunner& runner, const ClassifyContext& state) {
    // Shared with the periodic task because the last count and the retries must survive from one
    // cycle to the next.
    auto watchdog = std::make_shared<BacklogWatchdog>();
    runner.every({"bioclip-watch", kWatchdogPeriod, kWatchdogPeriod}, [state, watchdog](std::stop_token) {
        watchdog->cycle(state, [&state] { resume_bioclip_backlog(state); });
    });
}

}  // namespace quillo_tauri::server

namespace quillo_tauri::server {

namespace {

// The steady clock never jumps when the system time is changed; only differences between two
// readings mean anything.
std::int64_t steady_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

void refresh_backlog_count(const ClassifyContext& state) {
    const float floor = state.mirrors->rtdetr_min_confidence.get();
    std::int64_t count = 0;
    {
        auto r = state.read_pool->lock();
        count = detections::count_unclassified_images(*r, floor);
    }
    // The count is stored before its time, so a heartbeat that sees the new time also sees a count
    // at least as new.
    state.species->backlog_count.store(count);
    state.species->backlog_counted_at.store(steady_ms());
}

// Does not wait for the database: it writes the last stored count, or null while that is negative,
// and leaves any recount to a task for later heartbeats.
void add_heartbeat_backlog(const ClassifyContext& state, nlohmann::json& out) {
    SpeciesSlot& slot = *state.species;
    const std::int64_t count = slot.backlog_count.load();
    out["bioclipPending"] = count < 0 ? nlohmann::json(nullptr) : nlohmann::json(count);
    const std::int64_t age = steady_ms() - slot.backlog_counted_at.load();
    const bool stale = count < 0 || age >= std::chrono::milliseconds(kBacklogCountMaxAge).count();
    // The flag is claimed only when the count is stale, thanks to short-circuiting; if another
    // recount already holds it, this call just returns.
    if (!stale || slot.backlog_counting.exchange(true)) return;
    state.blocking->spawn([state] {
        // The heartbeat claimed the flag; the task clears it when it ends, even by an exception.
        FlagReset reset(state.species->backlog_counting);
        refresh_backlog_count(state);
    });
}

}  // namespace quillo_tauri::server
