// A value that is only reached through its lock.
#pragma once

#include <mutex>
#include <utility>

namespace quillo_core {

template <class T>
class Guarded {
public:
    Guarded() = default;
    explicit Guarded(T v) : value_(std::move(v)) {}

    // Runs fn(value) under the lock and returns its result.
    template <class F>
    decltype(auto) with(F&& fn) {
        std::lock_guard lock(mu_);
        return std::forward<F>(fn)(value_);
    }
    template <class F>
    decltype(auto) with(F&& fn) const {
        std::lock_guard lock(mu_);
        return std::forward<F>(fn)(value_);
    }

    T get() const {
        std::lock_guard lock(mu_);
        return value_;
    }
    void set(T v) {
        std::lock_guard lock(mu_);
        value_ = std::move(v);
    }

private:
    mutable std::mutex mu_;
    T value_{};
};

}  // namespace quillo_core
