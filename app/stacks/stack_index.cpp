/*
 * Gives callers a stack index from a single cached slot, recomputing it on the caller's connection
 * when the key differs. The index is immutable and shared, so a caller can go on using one that
 * the slot has already replaced. expand_lr_ids builds on the same lookup, with the configured gap.
 */
#include "app/stacks/stack_index.h"

#include <chrono>
#include <cstdio>

#include <fmt/format.h>

#include "app/runtime/settings_mirrors.h"
#include "app/stacks/align.h"
#include "app/stacks/stacks_state.h"
#include "core/support/applog.h"

namespace quillo_tauri::server::stacks {

namespace qs = quillo_core::stacks;

std::shared_ptr<const qs::StackIndex> current_for_gap(const StacksContext& ctx, quillo_core::db::Connection& conn,
                                                      std::int64_t gap_ms) {
    auto& cache = ctx.stacks->cache;
    const float threshold = ctx.mirrors->rtdetr_min_confidence.get();
    // The key is fixed before the computation. If the generation moves while it runs, the result
    // is stored under the older number, and the next call misses instead of taking it for current.
    const std::uint64_t generation = ctx.data_gen->generation();
    const auto fingerprint = qs::lrcat_fingerprint(conn).second;
    const std::string key = fmt::format("{}|{}|{}|{}", generation, gap_ms, threshold, fingerprint);

    // The slot holds one index, so a preview with another gap displaces the configured one, and
    // the next configured request computes again.
    if (auto hit = cache.slot.with([&](const auto& slot) -> std::shared_ptr<const qs::StackIndex> {
            return slot && slot->first == key ? slot->second : nullptr;
        }))
        return hit;

    // Computed with the slot unlocked: two callers that miss together both
    // compute, and the later store wins.
    const auto started = std::chrono::steady_clock::now();
    auto index = qs::compute(conn, gap_ms, threshold);
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
    if (!index) {
        const auto message = index.error().to_string();
        if (cache.note_failure(message))
            quillo_core::applog::durable(fmt::format("[stacks] compute failed, grids shown without stacks: {}", message));
        else
            fmt::print(stderr, "[stacks] compute failed: {}\n", message);
        return nullptr;
    }
    auto shared = std::make_shared<const qs::StackIndex>(std::move(*index));
    fmt::print(stderr, "[stacks] {} stacks over {} photos in {} ms (gap {} ms)\n", shared->stacks.size(),
               shared->catalog_of.size(), ms, gap_ms);
    cache.last_failure.set(std::nullopt);
    cache.slot.set(std::pair{key, shared});
    // A fresh index for the configured gap starts an alignment pass, unless
    // one is running.
    if (gap_ms == ctx.stacks->settings.gap_ms.load() && !cache.align_running.exchange(true)) spawn_align(ctx);
    return shared;
}

// Works on `lr_ids` in place. With stacks off or no index, the list is untouched and the map
// empty, so the caller goes on with exactly the photos it was given.
std::map<std::string, qs::StackFollow, std::less<>> expand_lr_ids(const StacksContext& ctx,
                                                                  quillo_core::db::Connection& conn,
                                                                  std::vector<std::string>& lr_ids) {
    const auto& settings = ctx.stacks->settings;
    if (!settings.enabled.load()) return {};
    const auto index = current_for_gap(ctx, conn, settings.gap_ms.load());
    if (!index) return {};
    return qs::expand_with(*index, lr_ids);
}

}  // namespace quillo_tauri::server::stacks
