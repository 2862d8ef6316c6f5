#include "core/sync/fair_rw_lock.h"

namespace quillo_core::sync {

void FairRwLock::wait_in_queue(std::unique_lock<std::mutex>& lk, bool writer) {
    Waiter w;
    w.writer = writer;
    queue_.push_back(&w);
    w.cv.wait(lk, [&] { return w.granted; });
    // admit_locked() already counted us as a holder and removed us from the queue.
}

void FairRwLock::admit_locked() {
    while (!queue_.empty()) {
        Waiter* w = queue_.front();
        if (w->writer) {
            if (writer_ || readers_ > 0) return;
            writer_ = true;
        } else {
            if (writer_) return;
            ++readers_;
        }
        queue_.pop_front();
        w->granted = true;
        // Notified under the mutex: the waiter's node lives on its stack and
        // must not be touched once it can return.
        w->cv.notify_one();
        if (w->writer) return;
    }
}

void FairRwLock::lock() {
    std::unique_lock lk(mu_);
    if (queue_.empty() && !writer_ && readers_ == 0) {
        writer_ = true;
        return;
    }
    wait_in_queue(lk, true);
}

bool FairRwLock::try_lock() {
    std::lock_guard lk(mu_);
    if (!queue_.empty() || writer_ || readers_ > 0) return false;
    writer_ = true;
    return true;
}

void FairRwLock::unlock() {
    std::lock_guard lk(mu_);
    writer_ = false;
    admit_locked();
}

void FairRwLock::lock_shared() {
    std::unique_lock lk(mu_);
    if (queue_.empty() && !writer_) {
        ++readers_;
        return;
    }
    wait_in_queue(lk, false);
}

bool FairRwLock::try_lock_shared() {
    std::lock_guard lk(mu_);
    if (!queue_.empty() || writer_) return false;
    ++readers_;
    return true;
}

void FairRwLock::unlock_shared() {
    std::lock_guard lk(mu_);
    if (readers_ > 0) --readers_;
    if (readers_ == 0) admit_locked();
}

std::size_t FairRwLock::waiting() const {
    std::lock_guard lk(mu_);
    return queue_.size();
}

}  // namespace quillo_core::sync
