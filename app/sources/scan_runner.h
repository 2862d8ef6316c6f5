// The threads of one source scan: a lister that feeds a bounded queue and
// the workers that drain it. The runner owns the threads; the scan gives
// it its lister and its worker loop. Whatever a body throws is caught, the
// queue is closed on every exit (so nobody waits on it for ever), and the
// batch is halted with the reason; the program goes on.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillo_tauri::server {

// A first-in first-out queue between a lister and its workers. With a
// capacity, `push` waits while it is full; without one it never waits.
// Once closed, `push` refuses and `pop` answers `closed` when empty.
template <class T>
class ScanQueue {
public:
    explicit ScanQueue(std::optional<std::size_t> capacity = std::nullopt) : capacity_(capacity) {}

    // False when the queue was closed (the workers have gone): the lister
    // stops listing.
    bool push(T item) {
        std::unique_lock lock(mu_);
        if (capacity_)
            room_.wait(lock, [&] { return closed_ || items_.size() < *capacity_; });
        if (closed_) return false;
        items_.push_back(std::move(item));
        lock.unlock();
        ready_.notify_one();
        return true;
    }
    // An item handed back by a worker that could not finish it: it is the
    // next one taken. Taken back even once closed, beyond the capacity.
    void push_front(T item) {
        {
            std::lock_guard lock(mu_);
            items_.push_front(std::move(item));
        }
        ready_.notify_one();
    }
    void close() {
        {
            std::lock_guard lock(mu_);
            closed_ = true;
        }
        ready_.notify_all();
        room_.notify_all();
    }
    bool closed() const {
        std::lock_guard lock(mu_);
        return closed_;
    }
    enum class Got { item, timeout, closed };
    Got pop(T& out, std::chrono::milliseconds wait) {
        std::unique_lock lock(mu_);
        if (!ready_.wait_for(lock, wait, [&] { return !items_.empty() || closed_; })) return Got::timeout;
        if (items_.empty()) return Got::closed;
        out = std::move(items_.front());
        items_.pop_front();
        lock.unlock();
        room_.notify_one();
        return Got::item;
    }

private:
    mutable std::mutex mu_;
    std::condition_variable ready_;
    std::condition_variable room_;
    std::deque<T> items_;
    std::optional<std::size_t> capacity_;
    bool closed_ = false;
};

struct ScanThreads {
    // Names the scan in the durable log lines, e.g. `lrcloud scan "X"`.
    std::string log_name;
    // Thread names: `<prefix>-list` and `<prefix>-<i>` (at most 15 bytes
    // are kept by Linux).
    std::string thread_prefix;
    std::size_t workers = 1;
    // Fills the queue; none when the work was planned before the threads
    // start (the workers then claim it from the plan).
    std::function<void()> lister;
    // Worker `i`'s loop: it returns once there is nothing left to take.
    std::function<void(std::size_t)> worker;
    // Threads that serve the workers (a prefetcher): they end by themselves
    // once the workers are done or the batch is over.
    std::vector<std::function<void()>> helpers;
    // Closes the queue: called when the lister ends (however it ends), when
    // a thread cannot start, and once the last worker has left (so a lister
    // is never left waiting for room). Called more than once; none when
    // there is no queue. A worker that throws leaves the others working.
    std::function<void()> close;
    // Halts the batch with the reason; called once, for the first failure.
    std::function<void(const std::string& reason)> halt;
};

struct ScanThreadsEnd {
    bool started_all = true;
    // The reason the batch was halted with; none when every body returned.
    std::optional<std::string> failure;
};

// Starts the lister, the helpers and the workers, and returns once every
// one of them has ended. A body that throws halts the batch with
// "scan_thread_error: <what>", a thread that cannot start with
// "worker_start_failed: <what>"; the other threads go on (a halted batch is
// paused, and they wait for the user as they would for any halt).
ScanThreadsEnd run_scan_threads(const ScanThreads& scan);

// The same, over the scan's queue: closing it is the runner's.
template <class T>
ScanThreadsEnd run_scan_threads(ScanThreads scan, ScanQueue<T>& queue) {
    scan.close = [&queue] { queue.close(); };
    return run_scan_threads(scan);
}

}  // namespace quillo_tauri::server
