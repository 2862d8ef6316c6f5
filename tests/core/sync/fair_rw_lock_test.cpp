/*
 * Checks sharing, exclusion and queue order of FairRwLock with real threads. A guard held by the
 * test thread keeps the lock busy while requests queue up, and its release starts the run. Polling
 * waiting() through eventually() shows when a request has really queued, so the order does not
 * rest on thread timing. Entrants record themselves in a Log or in atomics that the test thread
 * reads afterwards.
 */
#include "core/sync/fair_rw_lock.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <atomic>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/eventually.h"

using quillo_core::sync::FairRwLock;
using quillo_test::eventually;

namespace {

struct Log {
    std::mutex mu;
    std::vector<std::string> entries;
    void add(std::string s) {
        std::lock_guard lk(mu);
        entries.push_back(std::move(s));
    }
    // Returns a copy made under the mutex, so a test can search it while other threads still add
    // entries.
    std::vector<std::string> get() {
        std::lock_guard lk(mu);
        return entries;
    }
};

TEST(FairRwLock, ReadersShareWritersExclude) {
    FairRwLock l;
    auto r1 = l.read();
    auto r2 = l.try_read();
    ASSERT_TRUE(r2);
    EXPECT_FALSE(l.try_write());
    r1.release();
    // r2 still reads, so giving back one of two shared holds is not enough to let a writer in.
    EXPECT_FALSE(l.try_write());
    r2.reset();
    auto w = l.try_write();
    ASSERT_TRUE(w);
    EXPECT_FALSE(l.try_read());
    EXPECT_FALSE(l.try_write());
    w.reset();
    // Works with the standard lock wrappers too.
    { std::unique_lock u(l); }
    { std::shared_lock s(l); }
    EXPECT_TRUE(l.try_write());
}

// A steady stream of readers must not keep a waiting writer out.
TEST(FairRwLock, WaitingWriterIsNotStarvedByLaterReaders) {
    FairRwLock l;
    Log log;
    auto first = l.read();
    std::jthread writer([&] {
        auto g = l.write();
        log.add("writer");
    });
    ASSERT_TRUE(eventually([&] { return l.waiting() == 1; }));
    // Once a writer waits, new readers queue behind it, tries included.
    EXPECT_FALSE(l.try_read());

    std::atomic<bool> stop{false};
    std::vector<std::jthread> readers;
    for (int i = 0; i < 4; ++i) {
        readers.emplace_back([&] {
            while (!stop) {
                auto g = l.read();
                log.add("reader");
            }
        });
    }
    // The writer plus at least one reader are queued before the release, so there is a reader that
    // could wrongly get in first.
    ASSERT_TRUE(eventually([&] { return l.waiting() >= 2; }));
    first.release();
    ASSERT_TRUE(eventually([&] {
        auto e = log.get();
        return std::find(e.begin(), e.end(), "writer") != e.end();
    }));
    // Must come before clear(), which joins the readers: with the flag unset they would loop on
    // and the join would never return.
    stop = true;
    readers.clear();
    writer.join();
    auto e = log.get();
    ASSERT_FALSE(e.empty());
    EXPECT_EQ(e.front(), "writer");
}

// Requests are admitted in arrival order; adjacent readers together.
TEST(FairRwLock, AdmitsInArrivalOrder) {
    FairRwLock l;
    Log log;
    std::atomic<int> inside{0};
    std::atomic<int> max_readers_inside{0};
    std::atomic<int> readers_entered{0};
    auto hold = l.write();

    std::vector<std::jthread> threads;
    const std::vector<std::pair<std::string, bool>> plan = {
        {"r1", false}, {"w2", true}, {"r3", false}, {"r4", false}, {"w5", true}};
    for (std::size_t i = 0; i < plan.size(); ++i) {
        auto [name, writer] = plan[i];
        // name and writer are captured by value because the thread uses them after this
        // iteration's bindings are gone.
        threads.emplace_back([&, name, writer] {
            if (writer) {
                auto g = l.write();
                EXPECT_EQ(inside.fetch_add(1), 0) << name << " entered beside another holder";
                log.add(name);
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
                inside.fetch_sub(1);
            } else {
                auto g = l.read();
                int now = inside.fetch_add(1) + 1;
                int prev = max_readers_inside.load();
                // Raises the maximum without overwriting a higher one: a failed exchange reloads
                // prev, and the loop ends once prev has reached now.
                while (now > prev && !max_readers_inside.compare_exchange_weak(prev, now)) {
                }
                log.add(name);
                // r1 is counted too, so the wait below asks for 3. r1 itself must not wait there,
                // as w2 is queued between it and the other readers.
                ++readers_entered;
                // r3 and r4 are admitted together: each stays until both are in.
                if (name != "r1") eventually([&] { return readers_entered.load() >= 3; });
                inside.fetch_sub(1);
            }
        });
        // The next thread starts only when this one is queued, which fixes the arrival order:
        // after w2, with i = 1, two requests wait behind hold.
        ASSERT_TRUE(eventually([&] { return l.waiting() == i + 1; }));
    }
    hold.release();
    threads.clear();
    auto e = log.get();
    ASSERT_EQ(e.size(), 5u);
    EXPECT_EQ(e[0], "r1");
    EXPECT_EQ(e[1], "w2");
    EXPECT_TRUE((e[2] == "r3" && e[3] == "r4") || (e[2] == "r4" && e[3] == "r3"));
    EXPECT_EQ(e[4], "w5");
    // r3 and r4 overlapped and r1 was alone; a lock that let all readers in together could reach
    // 3.
    EXPECT_EQ(max_readers_inside.load(), 2);
}

}  // namespace
