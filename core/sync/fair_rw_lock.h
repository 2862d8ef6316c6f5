// A fair reader-writer lock: requests are served in arrival order.
//
// `std::shared_mutex` lets a steady stream of readers starve a writer. Here a
// request that cannot be served at once joins one FIFO queue; the queue head
// is admitted as soon as it is compatible with the holders, and readers that
// follow each other in the queue are admitted together. A reader that arrives
// while a writer waits therefore queues behind that writer.
//
// The lock guards no data. Guards release on destruction; the lock also meets
// the Lockable and SharedLockable requirements, so std::unique_lock and
// std::shared_lock work with it.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

namespace quillo_core::sync {

class FairRwLock {
public:
    FairRwLock() = default;
    FairRwLock(const FairRwLock&) = delete;
    FairRwLock& operator=(const FairRwLock&) = delete;

    class ReadGuard {
    public:
        ReadGuard(ReadGuard&& o) noexcept : lock_(std::exchange(o.lock_, nullptr)) {}
        ReadGuard& operator=(ReadGuard&& o) noexcept {
            if (this != &o) {
                release();
                lock_ = std::exchange(o.lock_, nullptr);
            }
            return *this;
        }
        ReadGuard(const ReadGuard&) = delete;
        ReadGuard& operator=(const ReadGuard&) = delete;
        ~ReadGuard() { release(); }
        // Gives the shared side back early.
        void release() {
            if (lock_) std::exchange(lock_, nullptr)->unlock_shared();
        }

    private:
        friend class FairRwLock;
        explicit ReadGuard(FairRwLock* l) : lock_(l) {}
        FairRwLock* lock_;
    };

    class WriteGuard {
    public:
        WriteGuard(WriteGuard&& o) noexcept : lock_(std::exchange(o.lock_, nullptr)) {}
        WriteGuard& operator=(WriteGuard&& o) noexcept {
            if (this != &o) {
                release();
                lock_ = std::exchange(o.lock_, nullptr);
            }
            return *this;
        }
        WriteGuard(const WriteGuard&) = delete;
        WriteGuard& operator=(const WriteGuard&) = delete;
        ~WriteGuard() { release(); }
        void release() {
            if (lock_) std::exchange(lock_, nullptr)->unlock();
        }

    private:
        friend class FairRwLock;
        explicit WriteGuard(FairRwLock* l) : lock_(l) {}
        FairRwLock* lock_;
    };

    // Waits for the shared side / the exclusive side.
    [[nodiscard]] ReadGuard read() {
        lock_shared();
        return ReadGuard(this);
    }
    [[nodiscard]] WriteGuard write() {
        lock();
        return WriteGuard(this);
    }
    // Succeed only when the side is free now and nobody is queued, so a try
    // never overtakes a waiting request.
    [[nodiscard]] std::optional<ReadGuard> try_read() {
        if (!try_lock_shared()) return std::nullopt;
        return ReadGuard(this);
    }
    [[nodiscard]] std::optional<WriteGuard> try_write() {
        if (!try_lock()) return std::nullopt;
        return WriteGuard(this);
    }

    void lock();
    bool try_lock();
    void unlock();
    void lock_shared();
    bool try_lock_shared();
    void unlock_shared();

    // Requests queued right now (for diagnostics and tests).
    std::size_t waiting() const;

private:
    struct Waiter {
        bool writer = false;
        bool granted = false;
        std::condition_variable cv;
    };
    void wait_in_queue(std::unique_lock<std::mutex>& lk, bool writer);
    void admit_locked();

    mutable std::mutex mu_;
    std::deque<Waiter*> queue_;
    std::size_t readers_ = 0;
    bool writer_ = false;
};

}  // namespace quillo_core::sync
