// Small helpers for the concurrency tests: bounded polling, never timing.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace quillo_test {

// Polls `cond` until it holds or 10 s pass; returns its last value.
inline bool eventually(const std::function<bool()>& cond) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!cond()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

}  // namespace quillo_test
