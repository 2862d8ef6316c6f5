// A notify-all wake-up signal with a version counter.
//
// Every notify_all() raises the version by one and wakes every waiter. A
// waiter remembers the version it has seen, re-checks its condition, then
// waits for the version to move; a notification that lands between its check
// and its wait is therefore never lost.
//
// Waiting works two ways: a thread blocks (with a deadline), or an
// asynchronous waiter registers a one-shot callback and holds no thread while
// it waits (a long poll of a minute costs a registration, not a thread).
// Callbacks run on the notifying thread, outside the signal's lock; they must
// be short and must not throw.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

namespace quillo_core::sync {

class Signal {
public:
    using Callback = std::function<void()>;
    using Clock = std::chrono::steady_clock;

    Signal() = default;
    Signal(const Signal&) = delete;
    Signal& operator=(const Signal&) = delete;

    std::uint64_t version() const;

    // Raises the version, wakes blocked waiters and runs the registered callbacks.
    void notify_all();

    // Blocks until the version differs from `seen` or the deadline passes;
    // true when it differs.
    bool wait_until(std::uint64_t seen, Clock::time_point deadline) const;

    // Registers `cb` to run once at the first notification after `seen`.
    // When the version already differs, `cb` runs at once on this thread and
    // 0 is returned; otherwise the registration id (never 0).
    std::uint64_t on_change(std::uint64_t seen, Callback cb);

    // Removes a registration. True when it was removed before running; false
    // when it already ran or is running, in which case cancel() returns only
    // after the callback has finished (unless called from inside it).
    bool cancel(std::uint64_t id);

    class AsyncWait;
    class Receiver;
    Receiver subscribe();

private:
    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
    std::condition_variable fired_cv_;
    std::uint64_t version_ = 0;
    std::uint64_t next_id_ = 0;
    std::map<std::uint64_t, Callback> callbacks_;
    std::map<std::uint64_t, std::thread::id> firing_;
};

// An armed asynchronous wait; destroying it cancels the callback.
class Signal::AsyncWait {
public:
    AsyncWait() = default;
    AsyncWait(Signal* s, std::uint64_t id) : sig_(s), id_(id) {}
    AsyncWait(AsyncWait&& o) noexcept
        : sig_(std::exchange(o.sig_, nullptr)), id_(std::exchange(o.id_, 0)) {}
    AsyncWait& operator=(AsyncWait&& o) noexcept {
        if (this != &o) {
            cancel();
            sig_ = std::exchange(o.sig_, nullptr);
            id_ = std::exchange(o.id_, 0);
        }
        return *this;
    }
    AsyncWait(const AsyncWait&) = delete;
    AsyncWait& operator=(const AsyncWait&) = delete;
    ~AsyncWait() { cancel(); }

    // True when the callback was withdrawn before it ran.
    bool cancel() {
        if (!sig_ || id_ == 0) return false;
        bool removed = std::exchange(sig_, nullptr)->cancel(std::exchange(id_, 0));
        return removed;
    }

private:
    Signal* sig_ = nullptr;
    std::uint64_t id_ = 0;
};

// A subscriber's view: the version it has seen, and waits for the next one.
class Signal::Receiver {
public:
    explicit Receiver(Signal& s) : sig_(&s), seen_(s.version()) {}

    // Takes the current version as seen.
    void mark_seen() { seen_ = sig_->version(); }
    std::uint64_t seen() const { return seen_; }
    bool has_changed() const { return sig_->version() != seen_; }

    // Waits for a change since the seen version; on a change, marks it seen
    // and returns true; false when the deadline passed first.
    bool wait_until(Clock::time_point deadline) {
        if (!sig_->wait_until(seen_, deadline)) return false;
        mark_seen();
        return true;
    }
    template <class Rep, class Period>
    bool wait_for(const std::chrono::duration<Rep, Period>& d) {
        return wait_until(Clock::now() + std::chrono::duration_cast<Clock::duration>(d));
    }

    // Runs `cb` once at the first change after the seen version (at once when
    // there is one already). Call mark_seen() before re-reading what changed.
    [[nodiscard]] AsyncWait async_wait(Callback cb) {
        std::uint64_t id = sig_->on_change(seen_, std::move(cb));
        return AsyncWait(id == 0 ? nullptr : sig_, id);
    }

private:
    Signal* sig_;
    std::uint64_t seen_;
};

inline Signal::Receiver Signal::subscribe() { return Receiver(*this); }

}  // namespace quillo_core::sync
