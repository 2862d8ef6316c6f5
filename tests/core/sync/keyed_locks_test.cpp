/*
 * Exercises KeyedLocks from several threads: exclusion per key, sets of keys taken in one call,
 * and tries. Plain counters guarded only by the locks under test would show lost updates, and
 * held() tells how many distinct keys are taken. Futures waited on with a timeout tell a free key
 * from one that still blocks.
 */
#include "core/sync/keyed_locks.h"

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using quillo_core::sync::KeyedLocks;

TEST(KeyedLocks, HoldersOfOneKeyExcludeEachOtherAndOtherKeysNeverWait) {
    KeyedLocks locks;
    long counter = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 2000; ++i) {
                auto held = locks.lock(3);
                // Read, yield and write are kept apart so that two holders at once would overwrite
                // each other's step; 4 threads of 2000 rounds reach 8000 only if none is lost.
                const long seen = counter;
                std::this_thread::yield();
                counter = seen + 1;
            }
        });
    for (auto& th : threads) th.join();
    EXPECT_EQ(counter, 8000);

    // Keys that a fixed set of stripes would put together stay apart.
    auto held = locks.lock(1);
    // With 64 stripes 65 would fall on 1, and a key cut to 32 bits would turn 1 + 2^32 into 1; -1
    // covers negative keys.
    for (const std::int64_t other : std::vector<std::int64_t>{2, 65, 1 + (std::int64_t{1} << 32), -1}) {
        // The guard is a temporary that ends with the return statement, so only key 1 is still
        // counted after the loop.
        auto got = std::async(std::launch::async, [&] { return locks.lock(other).holds(other); });
        ASSERT_EQ(got.wait_for(30s), std::future_status::ready) << other;
        EXPECT_TRUE(got.get()) << other;
    }
    EXPECT_EQ(locks.held(), 1u);
    held.release();
    EXPECT_EQ(locks.held(), 0u);
}

TEST(KeyedLocks, ASetLetsItsKeysGoOneAtATimeFromAnyThread) {
    KeyedLocks locks;
    const std::vector<std::int64_t> keys{7, 3, 5, 3};
    auto set = locks.lock_all(keys);
    // 3 is listed twice but held once: four entries give three keys.
    EXPECT_EQ(locks.held(), 3u);
    for (const std::int64_t k : {3, 5, 7}) EXPECT_TRUE(set.holds(k)) << k;

    // Another thread lets 5 go; 5 can be taken while 3 and 7 stay held.
    std::thread([&] { set.release(5); }).join();
    EXPECT_FALSE(set.holds(5));
    auto five = std::async(std::launch::async, [&] { return locks.lock(5).holds(5); });
    ASSERT_EQ(five.wait_for(30s), std::future_status::ready);
    EXPECT_TRUE(five.get());

    std::atomic<bool> got_three{false};
    auto three = std::async(std::launch::async, [&] {
        auto g = locks.lock(3);
        got_three = true;
    });
    // The timeout is the wanted result: the set still holds 3, so the other thread has to wait.
    EXPECT_EQ(three.wait_for(200ms), std::future_status::timeout);
    EXPECT_FALSE(got_three);
    set.release(3);
    ASSERT_EQ(three.wait_for(30s), std::future_status::ready);
    EXPECT_TRUE(got_three);

    // Letting a key go twice, or one never held, changes nothing.
    set.release(3);
    set.release(42);
    EXPECT_EQ(locks.held(), 1u);  // 7
    // Without a key, release() lets go of what the set still holds, here 7.
    set.release();
    EXPECT_EQ(locks.held(), 0u);
}

TEST(KeyedLocks, OverlappingSetsTakenInOppositeOrdersDoNotDeadlock) {
    KeyedLocks locks;
    long counter = 0;
    // The same keys in reverse: locking in listed order could leave one thread holding 0 and the
    // other holding 3, each waiting for the other's key.
    const std::vector<std::int64_t> up{0, 1, 2, 3}, down{3, 2, 1, 0};
    std::thread a([&] {
        for (int i = 0; i < 2000; ++i) {
            auto held = locks.lock_all(up);
            ++counter;
        }
    });
    std::thread b([&] {
        for (int i = 0; i < 2000; ++i) {
            auto held = locks.lock_all(down);
            ++counter;
        }
    });
    // Key 2 is in both sets, so this single lock guards the same counter as they do.
    std::thread c([&] {
        for (int i = 0; i < 2000; ++i) {
            auto held = locks.lock(2);
            ++counter;
        }
    });
    a.join();
    b.join();
    c.join();
    EXPECT_EQ(counter, 6000);
    EXPECT_EQ(locks.held(), 0u);
}

TEST(KeyedLocks, TryLockTakesOnlyAFreeKey) {
    KeyedLocks locks;
    {
        auto held = locks.lock(3);
        EXPECT_FALSE(locks.try_lock(3));
        auto other = locks.try_lock(11);
        ASSERT_TRUE(other) << "another key is never held back";
        EXPECT_TRUE(other->holds(11));
        EXPECT_EQ(locks.held(), 2u);
    }
    auto again = locks.try_lock(3);
    ASSERT_TRUE(again);
    again->release();
    EXPECT_EQ(locks.held(), 0u);
}

}  // namespace
