// The one place that holds the dashboards' current copies of the database
// (the home index and the statistics facts), decides on every request
// whether the copy it holds is fresh enough, rebuilds it when it is not, and
// makes sure concurrent requests never build the same copy twice.
//
// A copy may lag behind the database in three cases: every change since its
// build came from background writers, an analysis or the plug-in is busy,
// or writes come in a flood. A request handed such a copy learns it through
// `SERVED_STALE`, so the response cache can mark the answer.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>

#include "core/db/data_gen.h"
#include "core/db/duckdb.h"
#include "core/home_index/home_index.h"
#include "core/home_index/stats_facts.h"
#include "core/support/error.h"

namespace quillo_tauri::server {

using quillo_core::home_index::HomeIndex;
using quillo_core::home_index::StatsFacts;

// The lowest generation of a lagging copy handed to this thread since the
// caller last cleared it.
extern thread_local std::optional<std::uint64_t> SERVED_STALE;

// False when QUILLO_HOME_INDEX_LAG is exactly "0" (read once).
bool lag_allowed();

// Bookkeeping of the last successful build of one copy.
struct Built {
    std::uint64_t background_at_start = 0;
    std::optional<std::int64_t> finished_at;  // monotonic ms
};

class HomeIndexSlot {
public:
    // Monotonic milliseconds; injected by tests.
    using Clock = std::function<std::int64_t()>;
    // Builds a copy for a generation; injected by tests.
    using IndexBuild = std::function<quillo_core::Result<HomeIndex>(quillo_core::db::Connection&, std::uint64_t)>;

    using StatsBuild = std::function<quillo_core::Result<StatsFacts>(quillo_core::db::Connection&, std::uint64_t)>;

    explicit HomeIndexSlot(Clock clock = &quillo_core::db::monotonic_ms, IndexBuild build = &HomeIndex::build,
                           StatsBuild stats_build = &StatsFacts::build);

    // The index to use, built when needed on `conn` (a pooled reader the
    // caller holds); none only when a needed build failed.
    std::shared_ptr<const HomeIndex> current_or_build(quillo_core::db::Connection& conn,
                                                      const quillo_core::db::DataGen& gen, bool mark_stale);
    // Records the request, then `current_or_build` with marking.
    std::shared_ptr<const HomeIndex> get(quillo_core::db::Connection& conn, const quillo_core::db::DataGen& gen);

    // The same for the statistics facts.
    std::shared_ptr<const StatsFacts> stats_or_build(quillo_core::db::Connection& conn,
                                                     const quillo_core::db::DataGen& gen, bool mark_stale);
    std::shared_ptr<const StatsFacts> stats(quillo_core::db::Connection& conn, const quillo_core::db::DataGen& gen);

    // The lag test of the freshness rule for a copy of `copy_generation`.
    bool lags_acceptably(const Built& built, std::uint64_t copy_generation, const quillo_core::db::DataGen& gen,
                         std::int64_t now) const;

    std::int64_t now() const { return clock_(); }

    // When a consumer last asked for each copy (monotonic ms).
    std::mutex asked_mu;
    std::optional<std::int64_t> index_asked;
    std::optional<std::int64_t> stats_asked;
    // Held for the whole of a rebuild of each copy.
    std::mutex stats_lock;
    std::mutex index_lock;
    // The current index; none until the first successful build.
    mutable std::shared_mutex index_mu;
    std::shared_ptr<const HomeIndex> index;
    mutable std::mutex index_built_mu;
    Built index_built;
    mutable std::shared_mutex stats_mu;
    std::shared_ptr<const StatsFacts> stats_copy;
    mutable std::mutex stats_built_mu;
    Built stats_built;
    // Set by the warmer while an analysis or the plug-in is active.
    std::atomic<bool> busy{false};

    std::optional<std::int64_t> asked_index() {
        std::lock_guard lock(asked_mu);
        return index_asked;
    }
    Built built_index() const {
        std::lock_guard lock(index_built_mu);
        return index_built;
    }
    std::shared_ptr<const HomeIndex> current_index() const {
        std::shared_lock lock(index_mu);
        return index;
    }
    std::optional<std::int64_t> asked_stats() {
        std::lock_guard lock(asked_mu);
        return stats_asked;
    }
    Built built_stats() const {
        std::lock_guard lock(stats_built_mu);
        return stats_built;
    }
    std::shared_ptr<const StatsFacts> current_stats() const {
        std::shared_lock lock(stats_mu);
        return stats_copy;
    }

private:
    Clock clock_;
    IndexBuild build_;
    StatsBuild stats_build_;
};

// What a request handler holds to reach the slot.
struct IxHandle {
    std::shared_ptr<HomeIndexSlot> slot;
    std::shared_ptr<const quillo_core::db::DataGen> data_gen;

    // None when QUILLO_HOME_INDEX is exactly "0" (read once) or the build
    // failed: the caller then answers through SQL.
    std::shared_ptr<const HomeIndex> get(quillo_core::db::Connection& conn) const;
    // None when QUILLO_HOME_INDEX is exactly "0" now (read at every call).
    std::shared_ptr<const StatsFacts> stats(quillo_core::db::Connection& conn) const;
};

// True when QUILLO_HOME_INDEX is exactly "0" now.
bool home_index_switched_off();

// Built less than 60 s ago.
bool young(const Built& built, std::int64_t now);
// Never built, or built at least 45 s ago.
bool lagging(const Built& built, std::int64_t now);

// The database's current time in milliseconds since the Unix epoch; none
// when it cannot be read.
std::optional<std::int64_t> now_ms(quillo_core::db::Connection& conn);

}  // namespace quillo_tauri::server
