// A bound on the decoded pixels held at once by the threads that share it.
//
// A holder asks for the pixels it is about to allocate and waits until they
// fit beside those already held; requests are served in arrival order, so a
// large one is not overtaken forever by small ones. A request larger than
// the whole budget proceeds once nothing else is held, so every request is
// served eventually.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <utility>

namespace quillo_core::sync {

class PixelBudget {
public:
    explicit PixelBudget(std::uint64_t capacity) : capacity_(capacity) {}
    PixelBudget(const PixelBudget&) = delete;
    PixelBudget& operator=(const PixelBudget&) = delete;

    // Pixels held, given back when destroyed (or by release()).
    class Lease {
    public:
        Lease() = default;
        Lease(Lease&& o) noexcept
            : budget_(std::exchange(o.budget_, nullptr)), pixels_(std::exchange(o.pixels_, 0)) {}
        Lease& operator=(Lease&& o) noexcept {
            if (this != &o) {
                release();
                budget_ = std::exchange(o.budget_, nullptr);
                pixels_ = std::exchange(o.pixels_, 0);
            }
            return *this;
        }
        Lease(const Lease&) = delete;
        Lease& operator=(const Lease&) = delete;
        ~Lease() { release(); }
        void release() {
            if (budget_) std::exchange(budget_, nullptr)->give_back(std::exchange(pixels_, 0));
        }
        std::uint64_t pixels() const { return pixels_; }

    private:
        friend class PixelBudget;
        Lease(PixelBudget* b, std::uint64_t pixels) : budget_(b), pixels_(pixels) {}
        PixelBudget* budget_ = nullptr;
        std::uint64_t pixels_ = 0;
    };

    // Waits until `pixels` fit (or, for more than the whole budget, until
    // nothing is held) and this request's turn has come.
    [[nodiscard]] Lease acquire(std::uint64_t pixels);

    std::uint64_t capacity() const { return capacity_; }
    std::uint64_t held() const;
    // Requests waiting right now (for diagnostics and tests).
    std::size_t waiting() const;

private:
    void give_back(std::uint64_t pixels);

    const std::uint64_t capacity_;
    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::uint64_t held_ = 0;
    std::uint64_t next_ticket_ = 0;
    std::uint64_t serving_ = 0;
};

}  // namespace quillo_core::sync
