/*
 * Keeps two in-memory copies, the home index and the statistics facts, each tagged with the data
 * generation it was built from, and decides per request whether to serve, serve stale or rebuild.
 * Requests come through IxHandle, which gives null when switched off or unconnected; the slot then
 * notes when it was asked and runs one shared freshness routine. Each copy has its own locks for
 * the pointer, the build record and the right to build, so building one does not hold up the
 * other. Stale serving is reported through a thread-local value.
 */
#include "app/home_index/home_index_slot.h"

#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

namespace quillo_tauri::server {

namespace db = quillo_core::db;

// The lowest generation served stale on this thread, empty while there was none. The code here
// only ever lowers it, so a value left by an earlier request stays until it is reset.
thread_local std::optional<std::uint64_t> SERVED_STALE;

namespace {

constexpr std::int64_t kLagMs = 45'000;
constexpr std::int64_t kYoungMs = 60'000;

// An answer drawn from several stale copies is as old as the oldest: after 12 and then 9 the value
// is 9, and a later 11 leaves it.
void lower_served_stale(std::uint64_t generation) {
    if (!SERVED_STALE || generation < *SERVED_STALE) SERVED_STALE = generation;
}

// One line on standard error, whatever the message holds.
void stderr_line(std::string text) {
    for (char& ch : text)
        if (ch == '\n' || ch == '\r') ch = ' ';
    text += '\n';
    std::fputs(text.c_str(), stderr);
}

}  // namespace

bool lag_allowed() {
    // The variable is read on the first call only, and nothing but exactly "0" turns the lag off.
    static const bool on = [] {
        const char* v = std::getenv("QUILLO_HOME_INDEX_LAG");
        return !(v && std::string_view(v) == "0");
    }();
    return on;
}

bool young(const Built& built, std::int64_t now) {
    return built.finished_at && (now - *built.finished_at) / 1000 < kYoungMs / 1000;
}

// The two age tests overlap: a copy finished 50 seconds ago is both lagging and young, while one
// with no finish time is lagging and not young.
bool lagging(const Built& built, std::int64_t now) {
    return !built.finished_at || (now - *built.finished_at) / 1000 >= kLagMs / 1000;
}

HomeIndexSlot::HomeIndexSlot(Clock clock, IndexBuild build, StatsBuild stats_build)
    : clock_(std::move(clock)), build_(std::move(build)), stats_build_(std::move(stats_build)) {}

// Within 45 seconds of the build, a copy may lag while the slot is busy or when background writes
// explain the whole gap. Take a copy of generation 100 with background count 40: at 107 and 47
// both moved by 7 and it is served; at 108 and 47 some other change happened and it is not.
bool HomeIndexSlot::lags_acceptably(const Built& built, std::uint64_t copy_generation, const db::DataGen& gen,
                                    std::int64_t now) const {
    if (!built.finished_at || (now - *built.finished_at) / 1000 >= kLagMs / 1000) return false;
    if (busy.load(std::memory_order_relaxed)) return true;
    // Every change since the build came from background writers.
    return gen.generation() - copy_generation == gen.background_generation() - built.background_at_start;
}

namespace detail {

// The freshness rule of one copy (the index or the statistics facts).
template <class T, class Build>
std::shared_ptr<const T> current_or_build_copy(const HomeIndexSlot& slot, std::shared_mutex& mu,
                                               std::shared_ptr<const T>& copy, std::mutex& built_mu, Built& built,
                                               std::mutex& build_lock, const db::DataGen& gen, bool mark_stale,
                                               Build&& build) {
    // The first pass holds only the shared lock, so readers don't wait for a running build unless
    // their copy is too old to serve.
    const std::uint64_t g = gen.generation();
    {
        std::shared_lock read(mu);
        if (copy && copy->generation == g) return copy;
        if (copy) {
            const std::int64_t now = slot.now();
            Built b;
            {
                // Taken while `mu` is held shared. The publishing steps below take these two locks
                // one after the other, never nested, so the order can't deadlock.
                std::lock_guard lock(built_mu);
                b = built;
            }
            if (slot.lags_acceptably(b, copy->generation, gen, now)) {
                // Callers that don't mark get this copy too, without a trace in SERVED_STALE; the
                // burst case below is closed to them.
                if (mark_stale) lower_served_stale(copy->generation);
                return copy;
            }
            // A burst of writes: a young copy serves the requests that mark.
            if (mark_stale && lag_allowed() && gen.in_flood() && young(b, now)) {
                lower_served_stale(copy->generation);
                return copy;
            }
        }
    }
    std::lock_guard building(build_lock);
    // Both counters are read again after the wait and before the build, so a write landing during
    // the build makes the copy count as older, never as newer. A background write between these
    // two reads also errs towards rebuilding.
    const std::uint64_t g2 = gen.generation();
    const std::uint64_t b2 = gen.background_generation();
    {
        // Another caller rebuilt meanwhile.
        std::shared_lock read(mu);
        if (copy && copy->generation >= g2) return copy;
    }
    const std::int64_t started = slot.now();
    auto fresh = build(g2, started);
    // A failed build leaves the previous copy and its record in place; this caller gets null and a
    // later one may try again.
    if (!fresh) return nullptr;
    {
        std::lock_guard lock(built_mu);
        built.background_at_start = b2;
        built.finished_at = slot.now();
    }
    // The exclusive lock covers just the pointer swap, not the build. Readers still holding the
    // previous copy keep it alive through their shared pointer.
    std::unique_lock write(mu);
    copy = std::move(fresh);
    return copy;
}

}  // namespace detail

std::shared_ptr<const HomeIndex> HomeIndexSlot::current_or_build(db::Connection& conn, const db::DataGen& gen,
                                                                 bool mark_stale) {
    return detail::current_or_build_copy<HomeIndex>(
        *this, index_mu, index, index_built_mu, index_built, index_lock, gen, mark_stale,
        [&](std::uint64_t generation, std::int64_t started) -> std::shared_ptr<const HomeIndex> {
            quillo_core::Result<HomeIndex> built;
            // An exception becomes an ordinary failed result, so both kinds of failure are logged
            // and end in null.
            try {
                built = build_(conn, generation);
            } catch (const std::exception& e) {
                built = quillo_core::fail("{}", e.what());
            }
            if (!built) {
                stderr_line(fmt::format("[quillo] home index build failed: {}", built.error().to_string()));
                return nullptr;
            }
            // The counts must be logged before the next statement moves the index out of `built`.
            stderr_line(fmt::format("[quillo] home index: {} photos, {} detections in {} ms", built->photo_count(),
                                    built->det_count(), now() - started));
            return std::make_shared<const HomeIndex>(std::move(*built));
        });
}

std::shared_ptr<const StatsFacts> HomeIndexSlot::stats_or_build(db::Connection& conn, const db::DataGen& gen,
                                                                 bool mark_stale) {
    return detail::current_or_build_copy<StatsFacts>(
        *this, stats_mu, stats_copy, stats_built_mu, stats_built, stats_lock, gen, mark_stale,
        [&](std::uint64_t generation, std::int64_t started) -> std::shared_ptr<const StatsFacts> {
            quillo_core::Result<StatsFacts> built;
            try {
                built = stats_build_(conn, generation);
            } catch (const std::exception& e) {
                built = quillo_core::fail("{}", e.what());
            }
            if (!built) {
                stderr_line(fmt::format("[quillo] stats facts build failed: {}", built.error().to_string()));
                return nullptr;
            }
            stderr_line(fmt::format("[quillo] stats facts: {} detections in {} ms", built->size(), now() - started));
            return std::make_shared<const StatsFacts>(std::move(*built));
        });
}

std::shared_ptr<const StatsFacts> HomeIndexSlot::stats(db::Connection& conn, const db::DataGen& gen) {
    const std::int64_t t = now();
    {
        // The time of asking is stored before the copy is sought, so it is recorded even when the
        // build fails.
        std::lock_guard lock(asked_mu);
        stats_asked = t;
    }
    return stats_or_build(conn, gen, true);
}

std::shared_ptr<const HomeIndex> HomeIndexSlot::get(db::Connection& conn, const db::DataGen& gen) {
    const std::int64_t t = now();
    {
        std::lock_guard lock(asked_mu);
        index_asked = t;
    }
    return current_or_build(conn, gen, true);
}

bool home_index_switched_off() {
    const char* v = std::getenv("QUILLO_HOME_INDEX");
    return v && std::string_view(v) == "0";
}

std::shared_ptr<const HomeIndex> IxHandle::get(db::Connection& conn) const {
    static const bool off = home_index_switched_off();
    // Null here means no index, for the same callers that must already handle a failed build.
    if (off || !slot || !data_gen) return nullptr;
    return slot->get(conn, *data_gen);
}

std::shared_ptr<const StatsFacts> IxHandle::stats(db::Connection& conn) const {
    if (home_index_switched_off() || !slot || !data_gen) return nullptr;
    return slot->stats(conn, *data_gen);
}

std::optional<std::int64_t> now_ms(db::Connection& conn) {
    auto v = conn.query_i64("SELECT epoch_ms(CAST(now() AS TIMESTAMP))");
    // A failed query gives no value rather than 0, which would read as a real time.
    if (!v) return std::nullopt;
    return *v;
}

}  // namespace quillo_tauri::server
