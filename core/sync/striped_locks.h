// A fixed set of mutexes picked by a key's hash: work on one key runs one
// at a time, work on different keys mostly in parallel, and the set never
// grows with the number of keys seen. Two keys may share a stripe, so a
// holder must never take a second stripe while holding one.
#pragma once

#include <cstddef>
#include <functional>
#include <mutex>
#include <string_view>
#include <vector>

namespace quillo_core::sync {

class StripedLocks {
public:
    explicit StripedLocks(std::size_t stripes = 64) : locks_(stripes == 0 ? 1 : stripes) {}
    StripedLocks(const StripedLocks&) = delete;
    StripedLocks& operator=(const StripedLocks&) = delete;

    // Waits for the key's stripe and holds it until the lock is dropped.
    [[nodiscard]] std::unique_lock<std::mutex> lock(std::string_view key) {
        return std::unique_lock<std::mutex>(locks_[std::hash<std::string_view>{}(key) % locks_.size()]);
    }

    std::size_t stripes() const { return locks_.size(); }

private:
    std::vector<std::mutex> locks_;
};

}  // namespace quillo_core::sync
