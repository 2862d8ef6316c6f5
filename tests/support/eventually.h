// Small helpers for the concurrency tests: bounded polling, never timing.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace quillo_test {

// Polls `cond` until it holds or 60 s pass; returns its last value. The
// bound is generous on purpose: sanitizer builds on a loaded machine are slow.
inline bool eventually(const std::function<bool()>& cond) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!cond()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

}  // namespace quillo_test
