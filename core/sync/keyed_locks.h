// One lock per key, made when a key is first taken and forgotten when its
// last holder lets go: two holders of one key exclude each other, and keys
// never wait for one another (unlike stripes, where unrelated keys share a
// mutex).
//
// A key is held by a guard, not by a thread: a guard may be handed to
// another thread, and a guard of several keys may let them go one at a time
// (`release(key)`), from whichever thread finishes with each key.
//
// Several keys are taken in ascending order, one at a time, each as soon as
// it is free: two holders of overlapping sets cannot deadlock, and a set
// waiting for a busy key never holds back the keys it has not reached.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <unordered_set>
#include <vector>

namespace quillo_core::sync {

class KeyedLocks {
    struct Shared;

public:
    KeyedLocks();
    KeyedLocks(const KeyedLocks&) = delete;
    KeyedLocks& operator=(const KeyedLocks&) = delete;

    // The keys held, released when destroyed. May outlive no KeyedLocks.
    class Guard {
    public:
        Guard() = default;
        Guard(Guard&& o) noexcept;
        Guard& operator=(Guard&& o) noexcept;
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;
        ~Guard() { release(); }

        // Lets every key go now. Further calls do nothing.
        void release() noexcept;
        // Lets `key` go now, when this guard holds it; the others stay held.
        void release(std::int64_t key) noexcept;
        bool holds(std::int64_t key) const;

    private:
        friend class KeyedLocks;
        Shared* owner_ = nullptr;
        std::vector<std::int64_t> keys_;  // ascending, no two equal
    };

    Guard lock(std::int64_t key);
    // The key when it is free now; nothing, without waiting, when it is held.
    std::optional<Guard> try_lock(std::int64_t key);
    Guard lock_all(std::span<const std::int64_t> keys);

    // Keys held now (by any guard).
    std::size_t held() const;

private:
    struct Shared {
        mutable std::mutex mu;
        std::condition_variable freed;
        std::unordered_set<std::int64_t> taken;  // the keys some guard holds
        void unlock(std::int64_t key);
    };
    std::unique_ptr<Shared> shared_;
};

}  // namespace quillo_core::sync
