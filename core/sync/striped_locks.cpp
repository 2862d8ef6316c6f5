/*
 * Maps 64-bit keys onto a fixed set of mutexes and hands out guards that own the locked stripes.
 * Each locking call builds its guard locally and returns it, so the stripes stay held until that
 * guard lets go of them.
 */
#include "core/sync/striped_locks.h"

#include <algorithm>

namespace quillo_core::sync {

StripedLocks::StripedLocks(std::size_t stripes) : stripes_(std::max<std::size_t>(1, stripes)) {}

std::size_t StripedLocks::stripe_of(std::int64_t key) const {
    return static_cast<std::size_t>(static_cast<std::uint64_t>(key) % stripes_.size());
}

void StripedLocks::Guard::release() noexcept {
    while (!held_.empty()) held_.pop_back();
}

StripedLocks::Guard StripedLocks::lock(std::int64_t key) {
    Guard g;
    g.held_.emplace_back(stripes_[stripe_of(key)]);
    return g;
}

std::optional<StripedLocks::Guard> StripedLocks::try_lock(std::int64_t key) {
    std::unique_lock held(stripes_[stripe_of(key)], std::try_to_lock);
    if (!held.owns_lock()) return std::nullopt;
    Guard g;
    g.held_.push_back(std::move(held));
    return g;
}

StripedLocks::Guard StripedLocks::lock_all(std::span<const std::int64_t> keys) {
    std::vector<std::size_t> order;
    order.reserve(keys.size());
    for (auto k : keys) order.push_back(stripe_of(k));
    // Ascending order keeps two overlapping calls from deadlocking, and removing duplicates stops
    // one call from locking the same stripe twice.
    std::sort(order.begin(), order.end());
    order.erase(std::unique(order.begin(), order.end()), order.end());
    Guard g;
    g.held_.reserve(order.size());
    for (auto s : order) g.held_.emplace_back(stripes_[s]);
    return g;
}

}  // namespace quillo_core::sync
