#include "core/sync/striped_locks.h"

#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

using quillo_core::sync::StripedLocks;

TEST(StripedLocks, HoldersOfOneKeyExcludeEachOther) {
    StripedLocks locks(8);
    // Keys 3 and 11 share a stripe: both count as the same lock.
    long counter = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 2000; ++i) {
                auto held = (t % 2) ? locks.lock(3) : locks.lock(11);
                const long seen = counter;
                std::this_thread::yield();
                counter = seen + 1;
            }
        });
    for (auto& th : threads) th.join();
    EXPECT_EQ(counter, 8000);
}

TEST(StripedLocks, ASetTakesEachStripeOnceAndOverlappingSetsDoNotDeadlock) {
    StripedLocks locks(4);
    // 1, 5 and 9 share a stripe; taking them together must not wait on itself.
    {
        const std::vector<std::int64_t> same{1, 5, 9, 1};
        auto held = locks.lock_all(same);
        auto other = locks.lock(2);  // another stripe stays free
    }
    // Two threads taking the same stripes in opposite key orders.
    long counter = 0;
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
    a.join();
    b.join();
    EXPECT_EQ(counter, 4000);
    // Released: a single key can be taken again, and an early release frees it.
    auto g = locks.lock(0);
    g.release();
    auto again = locks.lock(0);
}


TEST(StripedLocks, TryLockTakesOnlyAFreeStripe) {
    StripedLocks locks(8);
    {
        auto held = locks.lock(3);
        // Asked from another thread: a mutex is never tried by its holder.
        std::thread t([&] {
            EXPECT_FALSE(locks.try_lock(11)) << "11 shares the stripe of 3";
            EXPECT_FALSE(locks.try_lock(3));
            EXPECT_TRUE(locks.try_lock(4)) << "another stripe is free";
        });
        t.join();
    }
    auto again = locks.try_lock(11);
    ASSERT_TRUE(again);
    again->release();
    EXPECT_TRUE(locks.try_lock(3));
}

}  // namespace
