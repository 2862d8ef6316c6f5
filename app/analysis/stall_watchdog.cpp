/*
 * Tracks photos being ingested and reports when they stop moving. An IngestTracker enters its task
 * in the shared IngestTasks map, updates its stage and removes it on destruction.
 * StallWatchdog::check, run periodically, copies that map and logs a line when the oldest stage
 * age crosses the threshold in either direction; wait_for_stored_photos polls the same map until
 * the stores finish or stop moving. The last two functions decide separately whether an idle batch
 * is waiting for an unreachable source.
 */
#include "app/analysis/stall_watchdog.h"

#include <functional>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "app/batch/batch_state.h"
#include "app/analysis/identify_session.h"
#include "app/runtime/periodic.h"
#include "app/analysis/analysis_context.h"
#include "core/support/applog.h"
#include "core/sources/source_health.h"

namespace quillo_tauri::server {

namespace {

constexpr std::size_t kDefaultInflight = 16;
constexpr std::uint64_t kSourceIdleSecs = 30;

// Gives 0 when the clock stepped back or a stage began after `now` was read; plain unsigned
// subtraction would wrap to a huge age and raise a false alarm.
std::uint64_t age(std::uint64_t now, std::uint64_t since) { return now > since ? now - since : 0; }

// The report of a stall: the header, the listed tasks, the stage counts.
std::string stall_report(const std::vector<IngestInflight>& entries, std::uint64_t now, std::uint64_t oldest,
                         std::size_t free_permits, std::size_t capacity, std::size_t bioclip_free,
                         std::size_t persist_free) {
    std::string out = fmt::format(
        "INGEST STALL — /identify is wedged: {}/{} ingest permits free, {} task(s) in flight, oldest stage age {}s "
        "(threshold {}s). While this lasts Lightroom gets no response on /identify (it reports POST failures) even "
        "though every other endpoint still answers. Stuck tasks, newest stage first:",
        free_permits, capacity, entries.size(), oldest, kStallThresholdSecs);

    // The tasks stuck longest are the ones worth listing; they are written
    // newest stage first.
    std::vector<const IngestInflight*> listed;
    // Pointers into `entries`, which stays unchanged while the report is built.
    for (const auto& e : entries) listed.push_back(&e);
    // Oldest stage first, so that the resize below drops the most recently moved tasks; the second
    // sort then only sets the printing order.
    std::stable_sort(listed.begin(), listed.end(),
                     [](const IngestInflight* a, const IngestInflight* b) { return a->stage_since < b->stage_since; });
    if (listed.size() > kStallListMax) listed.resize(kStallListMax);
    std::stable_sort(listed.begin(), listed.end(),
                     [](const IngestInflight* a, const IngestInflight* b) { return a->stage_since > b->stage_since; });
    for (const auto* e : listed)
        out += fmt::format("\n    lr_id={} stage={} stage_age={}s task_age={}s", e->lr_id, e->stage,
                           age(now, e->stage_since), age(now, e->started));

    std::map<std::string_view, std::size_t> per_stage;
    // Counts every task, including those cut from the list above. The map sorts by stage name,
    // giving for example {"persist": 2, "spawned": 1}.
    for (const auto& e : entries) ++per_stage[e.stage];
    std::string counts = "{";
    for (const auto& [stage, n] : per_stage) {
        if (counts.size() > 1) counts += ", ";
        counts += fmt::format("\"{}\": {}", stage, n);
    }
    counts += "}";
    out += fmt::format("\n    stages: {}  bioclip_sem_free={} persist_sem_free={}", counts, bioclip_free, persist_free);
    return out;
}

}  // namespace

std::size_t ingest_inflight_capacity() {
    const char* env = std::getenv("QUILLO_INGEST_INFLIGHT");
    if (!env) return kDefaultInflight;
    std::string_view text(env);
    if (text.starts_with('+')) text.remove_prefix(1);
    // At most nine digits pass, so the largest value is 999999999 and std::stoul can neither
    // overflow nor meet a character it rejects. "+24" gives 24; an empty text, "-4" or "0" gives
    // the default of 16.
    if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string_view::npos)
        return kDefaultInflight;
    const std::size_t n = std::stoul(std::string(text));
    return n == 0 ? kDefaultInflight : n;
}

IngestTracker IngestTracker::start(const AnalysisContext& state, std::string_view lr_id) {
    return start(state.ingest_tasks, lr_id);
}

IngestTracker IngestTracker::start(std::shared_ptr<IngestTasks> tasks, std::string_view lr_id) {
    // The counter gives each task its own key, so two tasks for the same photo are tracked apart.
    const std::uint64_t id = tasks->task_seq.fetch_add(1);
    const std::uint64_t now = unix_secs_now();
    // Stage and task start at the same time, so both ages in the report are equal until the first
    // stage change.
    tasks->tasks.with([&](auto& map) { map[id] = IngestInflight{std::string(lr_id), "spawned", now, now}; });
    return IngestTracker(std::move(tasks), id);
}

IngestTracker::~IngestTracker() {
    // A tracker that holds no tasks has no entry to remove.
    if (!tasks_) return;
    tasks_->tasks.with([&](auto& map) { map.erase(id_); });
}

void IngestTracker::stage(std::string_view name) {
    const std::uint64_t now = unix_secs_now();
    tasks_->tasks.with([&](auto& map) {
        auto it = map.find(id_);
        // An entry that is no longer in the map is not created again.
        if (it == map.end()) return;
        it->second.stage = name;
        // Restarting the stage's clock is what counts as movement for the watchdog; `started` is
        // untouched, so the task's age keeps growing.
        it->second.stage_since = now;
    });
}

std::size_t wait_for_stored_photos(IngestTasks& tasks, std::chrono::milliseconds stall_limit) {
    // The tasks still storing, and a mark that changes whenever one of them
    // ends or moves to another stage.
    auto unstored = [&] {
        // Stages are matched by their exact names: a task in another stage is not waited for, so
        // renaming one of these three where it is set must be repeated here.
        return tasks.tasks.with([](const auto& map) {
            std::size_t n = 0;
            std::uint64_t mark = 0;
            for (const auto& [id, t] : map)
                if (t.stage == "spawned" || t.stage == "persist_wait" || t.stage == "persist") {
                    ++n;
                    // The count alone would miss a task moving from "persist_wait" to "persist",
                    // or one ending as another starts; mixing in id and stage makes the mark
                    // differ, barring a hash collision.
                    mark = mark * 1000003u + id * 31u + std::hash<std::string_view>{}(t.stage);
                }
            return std::pair{n, mark};
        });
    };
    auto [left, mark] = unstored();
    auto last_move = std::chrono::steady_clock::now();
    // A quit is rare and a store takes milliseconds: polling is enough. Every
    // photo still storing was answered as received, so the wait goes on for
    // as long as the stores move; only a store that stopped moving is given up.
    while (left > 0 && std::chrono::steady_clock::now() - last_move < stall_limit) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        auto [n, m] = unstored();
        // Each movement restarts the limit, so it bounds the time without progress, not the whole
        // wait. It is measured on the steady clock, which changes to the system time don't affect.
        if (n != left || m != mark) last_move = std::chrono::steady_clock::now();
        left = n;
        mark = m;
    }
    // Zero when the stores finished; otherwise the number of tasks still storing when the wait was
    // given up.
    return left;
}

StallWatchdog::StallWatchdog(std::shared_ptr<IngestTasks> tasks)
    : tasks_(std::move(tasks)), capacity_(ingest_inflight_capacity()) {}

std::optional<std::string> StallWatchdog::check(std::uint64_t now) {
    std::vector<IngestInflight> entries;
    std::size_t free_permits = 0;
    // Entries are copied so that the report is formatted after access to the map has ended and
    // doesn't hold up the trackers.
    tasks_->tasks.with([&](const auto& map) {
        entries.reserve(map.size());
        for (const auto& [id, e] : map) entries.push_back(e);
        free_permits = tasks_->ingest_permits.available();
    });

    // Stays 0 when no task is in flight, so an empty map never looks old.
    std::uint64_t oldest = 0;
    for (const auto& e : entries) oldest = std::max(oldest, age(now, e.stage_since));

    std::optional<std::string> line;
    // The alarm flag makes each stall produce one line when it begins and one when it clears,
    // however many checks fall in between. It carries over from one call to the next, so the same
    // watchdog must be used for every check.
    if (oldest >= kStallThresholdSecs && !alarm_) {
        line = stall_report(entries, now, oldest, free_permits, capacity_, tasks_->bioclip_permits.available(),
                            tasks_->persist_permits.available());
        alarm_ = true;
    } else if (oldest < kStallThresholdSecs && alarm_) {
        line = fmt::format("INGEST STALL CLEARED — {}/{} ingest permits free, {} task(s) in flight", free_permits,
                           capacity_, entries.size());
        alarm_ = false;
    }
    if (line) quillo_core::applog::durable(*line);
    return line;
}

void spawn_ingest_stall_watchdog(PeriodicRunner& runner, const AnalysisContext& state) {
    // Shared with the periodic job, whose copy keeps the watchdog and its alarm state alive after
    // this function returns. The returned line can be ignored there because check has already
    // logged it.
    auto watchdog = std::make_shared<StallWatchdog>(state.ingest_tasks);
    runner.every({"ingest-stall", std::chrono::seconds(kStallCheckSecs), std::chrono::seconds(kStallCheckSecs)},
                 [watchdog](std::stop_token) { watchdog->check(unix_secs_now()); });
}

std::optional<std::string_view> stall_waiting_on_source(const AnalysisContext& state, const BatchState& batch,
                                                        std::uint64_t idle_secs) {
    // The batch is examined first, so the source is only probed when the batch could really be
    // waiting for it.
    const std::optional<std::string> root = source_wait_root(batch, idle_secs);
    if (!root) return std::nullopt;
    // The refresh comes before the question so that the answer rests on a new probe; the span
    // covers just this one root.
    state.reachability->refresh(std::span<const std::string>(&*root, 1), std::chrono::seconds(1));
    if (state.reachability->reachable(*root)) return std::nullopt;
    return "source";
}

std::optional<std::string> source_wait_root(const BatchState& batch, std::uint64_t idle_secs) {
    // An idle time of 29 s gives none; from 30 s on the batch is considered.
    if (idle_secs < kSourceIdleSecs) return std::nullopt;
    if (batch.status != BatchStatus::running && batch.status != BatchStatus::paused) return std::nullopt;
    // A batch without a source path has nothing to probe, and one that is halted or has iCloud
    // items waiting already has another reason to be idle.
    if (batch.source_path.empty() || !batch.halted.empty() || batch.icloud_waiting != 0) return std::nullopt;
    return batch.source_path;
}

}  // namespace quillo_tauri::server
