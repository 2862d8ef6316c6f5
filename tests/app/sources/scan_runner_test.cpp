// The scan runner: whatever a lister, a worker or a helper throws ends
// that thread only; the queue is closed so nobody waits on it, the batch is
// halted once with the reason, and what was done before stays done.
#include "app/sources/scan_runner.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using namespace quillo_tauri::server;
using namespace std::chrono_literals;

enum class Thrower { none, lister, worker, helper };
enum class Throws { runtime_error, bad_alloc, not_an_exception };

[[noreturn]] void throw_one(Throws what) {
    switch (what) {
        case Throws::runtime_error: throw std::runtime_error("odd record");
        case Throws::bad_alloc: throw std::bad_alloc();
        case Throws::not_an_exception: throw 42;
    }
    throw 0;
}

struct Case {
    const char* name;
    Thrower thrower;
    Throws throws;
    std::size_t capacity;  // of the queue the lister fills
    std::size_t listed;    // items the lister offers
    std::size_t throw_at;  // the lister throws after queuing this many; a worker on this item
    std::optional<std::string> reason;
    std::size_t done;  // items the workers finish
};

struct Outcome {
    ScanThreadsEnd end;
    std::vector<std::string> halts;
    std::size_t done = 0;
    std::size_t refused = 0;  // pushes the closed queue refused
    bool closed = false;
};

Outcome run_case(const Case& c, std::size_t workers) {
    Outcome out;
    ScanQueue<std::size_t> queue(c.capacity);
    std::mutex mu;
    std::atomic<std::size_t> done{0}, refused{0};
    ScanThreads threads;
    threads.log_name = std::string("test scan ") + c.name;
    threads.thread_prefix = "test";
    threads.workers = workers;
    threads.lister = [&] {
        for (std::size_t i = 0; i < c.listed; ++i) {
            if (c.thrower == Thrower::lister && i == c.throw_at) throw_one(c.throws);
            if (!queue.push(i)) refused.fetch_add(1);
        }
    };
    threads.worker = [&](std::size_t) {
        for (;;) {
            std::size_t item = 0;
            switch (queue.pop(item, 50ms)) {
                case ScanQueue<std::size_t>::Got::timeout: continue;
                case ScanQueue<std::size_t>::Got::closed: return;
                case ScanQueue<std::size_t>::Got::item: break;
            }
            if (c.thrower == Thrower::worker && item == c.throw_at) throw_one(c.throws);
            done.fetch_add(1);
        }
    };
    if (c.thrower == Thrower::helper) threads.helpers.push_back([&] { throw_one(c.throws); });
    threads.halt = [&](const std::string& reason) {
        std::lock_guard lock(mu);
        out.halts.push_back(reason);
    };
    out.end = run_scan_threads(std::move(threads), queue);
    out.done = done.load();
    out.refused = refused.load();
    out.closed = queue.closed();
    return out;
}

const Case kCases[] = {
    {"every body returns", Thrower::none, Throws::runtime_error, 4, 20, 0, std::nullopt, 20},
    {"the lister throws after queuing three", Thrower::lister, Throws::runtime_error, 8, 10, 3,
     "scan_thread_error: odd record", 3},
    {"the lister throws before queuing any", Thrower::lister, Throws::bad_alloc, 8, 10, 0,
     "scan_thread_error: std::bad_alloc", 0},
    {"the lister throws what is no exception", Thrower::lister, Throws::not_an_exception, 8, 10, 2,
     "scan_thread_error: unknown exception", 2},
    {"a helper throws", Thrower::helper, Throws::runtime_error, 4, 12, 0, "scan_thread_error: odd record", 12},
};

TEST(ScanRunner, ABodyThatThrowsHaltsTheBatchOnceAndTheOthersEnd) {
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        const Outcome out = run_case(c, 3);
        EXPECT_TRUE(out.end.started_all);
        EXPECT_EQ(out.end.failure, c.reason);
        if (c.reason) {
            EXPECT_EQ(out.halts, std::vector<std::string>{*c.reason});
        } else {
            EXPECT_TRUE(out.halts.empty());
        }
        // What was queued before the failure is still taken.
        EXPECT_EQ(out.done, c.done);
        EXPECT_TRUE(out.closed);
    }
}

// A worker that throws leaves; its item is not counted, the other workers
// drain the rest. When no worker is left, the lister filling a bounded
// queue is not left waiting for room that never comes: the queue closes
// and refuses what follows.
TEST(ScanRunner, AWorkerThatThrowsNeverLeavesTheListerWaiting) {
    struct WorkerCase {
        const char* name;
        std::size_t workers;
        Throws throws;
        std::size_t done_at_least;
        std::size_t done_at_most;
        bool refused;
    };
    const WorkerCase cases[] = {
        {"the only worker throws", 1, Throws::runtime_error, 2, 2, true},
        {"one of three throws", 3, Throws::bad_alloc, 39, 39, false},
        {"the only worker throws what is no exception", 1, Throws::not_an_exception, 2, 2, true},
    };
    for (const WorkerCase& w : cases) {
        SCOPED_TRACE(w.name);
        const Case c{w.name, Thrower::worker, w.throws, 1, 40, 2, std::nullopt, 0};
        const Outcome out = run_case(c, w.workers);
        ASSERT_TRUE(out.end.failure.has_value());
        EXPECT_TRUE(out.end.failure->starts_with("scan_thread_error: "));
        EXPECT_EQ(out.halts.size(), 1u);
        EXPECT_GE(out.done, w.done_at_least);
        EXPECT_LE(out.done, w.done_at_most);
        EXPECT_EQ(out.refused > 0, w.refused);
        EXPECT_TRUE(out.closed);
    }
}

TEST(ScanRunner, AQueueWithoutCapacityNeverWaitsAndAClosedOneRefuses) {
    ScanQueue<int> unbounded;
    for (int i = 0; i < 1000; ++i) ASSERT_TRUE(unbounded.push(i));
    unbounded.close();
    EXPECT_FALSE(unbounded.push(1000));
    // Handed back after the close: still the next one taken.
    unbounded.push_front(-1);
    int got = 0;
    ASSERT_EQ(unbounded.pop(got, 0ms), ScanQueue<int>::Got::item);
    EXPECT_EQ(got, -1);
    for (int i = 0; i < 1000; ++i) {
        ASSERT_EQ(unbounded.pop(got, 0ms), ScanQueue<int>::Got::item);
        EXPECT_EQ(got, i);
    }
    EXPECT_EQ(unbounded.pop(got, 0ms), ScanQueue<int>::Got::closed);
}

}  // namespace
