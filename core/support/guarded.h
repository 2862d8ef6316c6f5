// A value that is only reached through its lock.
#pragma once

#include <mutex>
#include <optional>
#include <type_traits>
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

    // Runs fn(value) only when the lock is free at once: its result (true
    // for a function returning nothing), or none when another thread holds
    // the lock. For readers that must never wait on a busy value.
    template <class F>
    auto try_with(F&& fn) const {
        using R = std::invoke_result_t<F, const T&>;
        std::unique_lock lock(mu_, std::try_to_lock);
        if constexpr (std::is_void_v<R>) {
            if (!lock.owns_lock()) return false;
            std::forward<F>(fn)(value_);
            return true;
        } else {
            if (!lock.owns_lock()) return std::optional<R>();
            return std::optional<R>(std::forward<F>(fn)(value_));
        }
    }
    // Holds the lock until the returned guard is dropped (tests use it to
    // make a value busy).
    [[nodiscard]] std::unique_lock<std::mutex> hold() const { return std::unique_lock(mu_); }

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
