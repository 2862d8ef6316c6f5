/*
 * Admits requests by ticket against a mutex-guarded pixel total: acquire() waits for its turn and
 * for room, and give_back() returns the room and wakes the waiters.
 */
#include "core/sync/pixel_budget.h"

namespace quillo_core::sync {

PixelBudget::Lease PixelBudget::acquire(std::uint64_t pixels) {
    std::unique_lock lk(mu_);
    const std::uint64_t ticket = next_ticket_++;
    cv_.wait(lk, [&] {
        // Testing held_ against capacity_ first keeps the subtraction from wrapping: with capacity
        // 100 and 150 held by an oversized lease, the next ticket waits until held_ is 0.
        return serving_ == ticket && (held_ == 0 || (held_ <= capacity_ && pixels <= capacity_ - held_));
    });
    held_ += pixels;
    ++serving_;
    // The next in line may fit beside this one.
    cv_.notify_all();
    return Lease(this, pixels);
}

std::uint64_t PixelBudget::held() const {
    std::lock_guard lk(mu_);
    return held_;
}

std::size_t PixelBudget::waiting() const {
    std::lock_guard lk(mu_);
    return static_cast<std::size_t>(next_ticket_ - serving_);
}

void PixelBudget::give_back(std::uint64_t pixels) {
    {
        std::lock_guard lk(mu_);
        held_ -= pixels;
    }
    cv_.notify_all();
}

}  // namespace quillo_core::sync
