/*
 * Polls on a detached thread and rebuilds the index and stats copies that were recently asked for
 * and have gone stale. Each cycle compares the data generation with the remembered one to tell
 * whether writes have settled, asks `needed` about both copies, then builds under the removal gate
 * with a pooled reader.
 */
#include "app/home_index/warmer.h"

#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "app/runtime/periodic.h"
#include "core/support/applog.h"

namespace quillo_tauri::server {

// Starting from the current generation and time makes the first second count as unsettled. The
// initializers read `deps_`, which is declared first, because the parameter has been moved from.
Warmer::Warmer(WarmerDeps deps)
    : deps_(std::move(deps)), remembered_(deps_.data_gen->generation()), last_change_ms_(deps_.slot->now()) {}

bool Warmer::needed(std::optional<std::int64_t> asked, std::optional<std::uint64_t> copy_generation,
                    const Built& built, std::uint64_t generation, std::int64_t now, bool flood_cycle) const {
    if (!asked || now - *asked >= kInterestMs) return false;
    const bool stale = !copy_generation ||
                       (*copy_generation < generation &&
                        !deps_.slot->lags_acceptably(built, *copy_generation, *deps_.data_gen, now));
    if (!stale) return false;
    // During a flood only a copy that has lagged long enough is rebuilt.
    return !flood_cycle || lagging(built, now);
}

bool Warmer::cycle() {
    HomeIndexSlot& slot = *deps_.slot;
    slot.busy.store(deps_.busy && deps_.busy(), std::memory_order_relaxed);
    const std::int64_t now = slot.now();
    const std::uint64_t g = deps_.data_gen->generation();
    if (g != remembered_) {
        remembered_ = g;
        last_change_ms_ = now;
    }
    // Whole seconds: 999 ms after a change gives 0 and 1000 ms gives 1. At 0 the cycle goes on
    // only in a flood, under the stricter rule of `needed`.
    const std::int64_t quiet = (now - last_change_ms_) / 1000;
    const bool flood = deps_.data_gen->in_flood();
    if (quiet == 0 && !flood) return false;  // writes are settling

    auto index = slot.current_index();
    const bool index_needed =
        needed(slot.asked_index(), index ? std::optional(index->generation) : std::nullopt, slot.built_index(), g,
               now, quiet == 0);
    // Lets go of the old copy once its generation is read, so this cycle does not hold it through
    // the rebuild.
    index.reset();
    auto stats = slot.current_stats();
    const bool stats_needed =
        needed(slot.asked_stats(), stats ? std::optional(stats->generation) : std::nullopt, slot.built_stats(), g,
               now, quiet == 0);
    stats.reset();
    if (!index_needed && !stats_needed) return false;

    // Declared before the reader, so the gate is released after it, once both builds are over.
    std::optional<quillo_core::sync::FairRwLock::ReadGuard> gate;
    if (deps_.removal_gate) gate.emplace(deps_.removal_gate->read());
    auto reader = deps_.read_pool->lock();
    if (index_needed) slot.current_or_build(reader.conn(), *deps_.data_gen, false);
    if (stats_needed) slot.stats_or_build(reader.conn(), *deps_.data_gen, false);
    return true;
}

void spawn_warmer(WarmerDeps deps) {
    try {
        std::thread([deps = std::move(deps)]() mutable {
            if (home_index_switched_off()) return;
            set_thread_name("home-idx-warmer");
            try {
                Warmer warmer(std::move(deps));
                while (true) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(Warmer::kCycleMs));
                    // A failed cycle is logged and the loop goes on; the outer handler ends the
                    // thread quietly, since an exception leaving a thread function terminates the
                    // process.
                    try {
                        warmer.cycle();
                    } catch (const std::exception& e) {
                        quillo_core::applog::durable(fmt::format("home index warmer: {}", e.what()));
                    } catch (...) {
                        quillo_core::applog::durable("home index warmer: a cycle failed");
                    }
                }
            } catch (...) {
                quillo_core::applog::durable("home index warmer stopped");
            }
        }).detach();
    } catch (...) {
        // Without a warmer the requests build on demand.
    }
}

}  // namespace quillo_tauri::server
