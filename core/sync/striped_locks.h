// A fixed set of mutexes shared by many keys: a key always maps to the same
// stripe, so two holders of one key exclude each other, while keys on other
// stripes go on in parallel (two keys may share a stripe and then wait for
// each other, which is only slower).
//
// Several keys are taken together with `lock_all`, which takes each stripe
// once and in ascending stripe order: a holder never waits on a stripe it
// already holds, and two holders of overlapping sets cannot deadlock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

namespace quillo_core::sync {

class StripedLocks {
public:
    explicit StripedLocks(std::size_t stripes = 64);
    StripedLocks(const StripedLocks&) = delete;
    StripedLocks& operator=(const StripedLocks&) = delete;

    // The stripes held, released when destroyed.
    class Guard {
    public:
        Guard() = default;
        Guard(Guard&&) noexcept = default;
        Guard& operator=(Guard&&) noexcept = default;
        // Releases every stripe now, newest first.
        void release() noexcept;
        ~Guard() { release(); }

    private:
        friend class StripedLocks;
        std::vector<std::unique_lock<std::mutex>> held_;
    };

    Guard lock(std::int64_t key);
    // The stripe of `key` when it is free now; none, without waiting, when
    // another holder has it.
    std::optional<Guard> try_lock(std::int64_t key);
    Guard lock_all(std::span<const std::int64_t> keys);

    std::size_t stripe_of(std::int64_t key) const;

private:
    std::vector<std::mutex> stripes_;
};

}  // namespace quillo_core::sync
