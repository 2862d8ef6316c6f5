/*
 * Hands out permits from a counter while nobody queues, and otherwise through a FIFO of waiters
 * that live on their callers' stacks. give_back() either grants the front waiter or raises the
 * counter, all under one mutex.
 */
#include "core/sync/semaphore.h"

namespace quillo_core::sync {

Semaphore::Permit Semaphore::acquire() {
    std::unique_lock lk(mu_);
    if (queue_.empty() && permits_ > 0) {
        --permits_;
        return Permit(this);
    }
    Waiter w;
    queue_.push_back(&w);
    w.cv.wait(lk, [&] { return w.granted; });
    return Permit(this);
}

std::optional<Semaphore::Permit> Semaphore::try_acquire() {
    std::lock_guard lk(mu_);
    if (!queue_.empty() || permits_ == 0) return std::nullopt;
    --permits_;
    return Permit(this);
}

std::optional<Semaphore::Permit> Semaphore::try_acquire_until(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lk(mu_);
    if (queue_.empty() && permits_ > 0) {
        --permits_;
        return Permit(this);
    }
    Waiter w;
    // A std::list iterator stays valid while other entries come and go, so a timeout can remove
    // exactly this one.
    auto it = queue_.insert(queue_.end(), &w);
    // The predicate is checked once more at the deadline, so a grant that arrives just then is
    // still used.
    if (w.cv.wait_until(lk, deadline, [&] { return w.granted; })) return Permit(this);
    // Timed out without a grant: leave the queue (a grant removes us itself).
    queue_.erase(it);
    return std::nullopt;
}

std::size_t Semaphore::available() const {
    std::lock_guard lk(mu_);
    return permits_;
}

std::size_t Semaphore::waiting() const {
    std::lock_guard lk(mu_);
    return queue_.size();
}

void Semaphore::give_back() {
    std::lock_guard lk(mu_);
    if (queue_.empty()) {
        ++permits_;
        return;
    }
    Waiter* w = queue_.front();
    queue_.pop_front();
    // permits_ stays unchanged here: the permit passes directly to this waiter, and a newcomer
    // cannot take it first.
    w->granted = true;
    w->cv.notify_one();
}

}  // namespace quillo_core::sync
