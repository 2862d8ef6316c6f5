/*
 * Keeps the keys in use in one mutex-guarded set: taking a key inserts it, and a Guard erases it
 * on release. lock() goes through lock_all(), which sleeps until each key is absent from the set,
 * while try_lock() inserts directly or gives up. Every release signals one condition variable that
 * all waiters share, whatever key they want.
 */
#include "core/sync/keyed_locks.h"

#include <algorithm>

namespace quillo_core::sync {

KeyedLocks::KeyedLocks() : shared_(std::make_unique<Shared>()) {}

void KeyedLocks::Shared::unlock(std::int64_t key) {
    {
        std::lock_guard lock(mu);
        taken.erase(key);
    }
    // Wakes everyone, since waiters for different keys sleep on this one variable; waking a single
    // thread could pick one whose key is still taken.
    freed.notify_all();
}

KeyedLocks::Guard::Guard(Guard&& o) noexcept : owner_(o.owner_), keys_(std::move(o.keys_)) {
    o.owner_ = nullptr;
    o.keys_.clear();
}

KeyedLocks::Guard& KeyedLocks::Guard::operator=(Guard&& o) noexcept {
    if (this != &o) {
        release();
        owner_ = o.owner_;
        keys_ = std::move(o.keys_);
        o.owner_ = nullptr;
        o.keys_.clear();
    }
    return *this;
}

void KeyedLocks::Guard::release() noexcept {
    if (!owner_) return;
    {
        std::lock_guard lock(owner_->mu);
        for (auto k : keys_) owner_->taken.erase(k);
    }
    owner_->freed.notify_all();
    keys_.clear();
    owner_ = nullptr;
}

void KeyedLocks::Guard::release(std::int64_t key) noexcept {
    if (!owner_) return;
    // Binary search relies on keys_ being ascending. A key this guard does not hold is ignored, so
    // another guard's entry is never erased.
    auto it = std::lower_bound(keys_.begin(), keys_.end(), key);
    if (it == keys_.end() || *it != key) return;
    keys_.erase(it);
    owner_->unlock(key);
    if (keys_.empty()) owner_ = nullptr;
}

bool KeyedLocks::Guard::holds(std::int64_t key) const { return std::binary_search(keys_.begin(), keys_.end(), key); }

KeyedLocks::Guard KeyedLocks::lock(std::int64_t key) {
    const std::int64_t one[] = {key};
    return lock_all(one);
}

std::optional<KeyedLocks::Guard> KeyedLocks::try_lock(std::int64_t key) {
    std::lock_guard lock(shared_->mu);
    if (!shared_->taken.insert(key).second) return std::nullopt;
    Guard g;
    g.owner_ = shared_.get();
    g.keys_.push_back(key);
    return g;
}

KeyedLocks::Guard KeyedLocks::lock_all(std::span<const std::int64_t> keys) {
    std::vector<std::int64_t> order(keys.begin(), keys.end());
    std::sort(order.begin(), order.end());
    // {7, 3, 7} becomes {3, 7}; a repeated key would otherwise wait forever for this same call to
    // free it.
    order.erase(std::unique(order.begin(), order.end()), order.end());
    Guard g;
    if (order.empty()) return g;
    g.owner_ = shared_.get();
    // Reserved up front so that push_back cannot fail on allocation after a key is already marked
    // taken.
    g.keys_.reserve(order.size());
    std::unique_lock lock(shared_->mu);
    for (auto k : order) {
        shared_->freed.wait(lock, [&] { return !shared_->taken.contains(k); });
        shared_->taken.insert(k);
        g.keys_.push_back(k);  // ascending: taken in order
    }
    return g;
}

std::size_t KeyedLocks::held() const {
    std::lock_guard lock(shared_->mu);
    return shared_->taken.size();
}

}  // namespace quillo_core::sync
