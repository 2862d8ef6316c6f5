// A counting semaphore with RAII permits, served in arrival order.
//
// A released permit goes straight to the longest waiting request, and a try
// never takes a permit while others wait for one, so a burst of tries cannot
// starve a blocked caller.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <list>
#include <mutex>
#include <optional>
#include <utility>

namespace quillo_core::sync {

class Semaphore {
public:
    explicit Semaphore(std::size_t permits) : permits_(permits) {}
    Semaphore(const Semaphore&) = delete;
    Semaphore& operator=(const Semaphore&) = delete;

    // One permit, given back when destroyed (or by release()).
    class Permit {
    public:
        Permit(Permit&& o) noexcept : sem_(std::exchange(o.sem_, nullptr)) {}
        Permit& operator=(Permit&& o) noexcept {
            if (this != &o) {
                release();
                sem_ = std::exchange(o.sem_, nullptr);
            }
            return *this;
        }
        Permit(const Permit&) = delete;
        Permit& operator=(const Permit&) = delete;
        ~Permit() { release(); }
        void release() {
            if (sem_) std::exchange(sem_, nullptr)->give_back();
        }

    private:
        friend class Semaphore;
        explicit Permit(Semaphore* s) : sem_(s) {}
        Semaphore* sem_;
    };

    [[nodiscard]] Permit acquire();
    [[nodiscard]] std::optional<Permit> try_acquire();
    [[nodiscard]] std::optional<Permit> try_acquire_until(std::chrono::steady_clock::time_point deadline);
    template <class Rep, class Period>
    [[nodiscard]] std::optional<Permit> try_acquire_for(const std::chrono::duration<Rep, Period>& d) {
        return try_acquire_until(std::chrono::steady_clock::now() +
                                 std::chrono::duration_cast<std::chrono::steady_clock::duration>(d));
    }

    // Permits free right now (not counting those handed to waiters).
    std::size_t available() const;
    // Requests queued right now (for diagnostics and tests).
    std::size_t waiting() const;

private:
    struct Waiter {
        bool granted = false;
        std::condition_variable cv;
    };
    void give_back();

    mutable std::mutex mu_;
    std::size_t permits_;
    std::list<Waiter*> queue_;
};

}  // namespace quillo_core::sync
