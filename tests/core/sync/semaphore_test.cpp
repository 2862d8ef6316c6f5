/*
 * Checks that permits are counted through their guards and that queued requests are served before
 * later ones. A permit comes back when its guard is released, reset or leaves scope, and waiting()
 * shows when a thread has joined the queue.
 */
#include "core/sync/semaphore.h"

#include <latch>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "support/eventually.h"

using quillo_core::sync::Semaphore;
using quillo_test::eventually;

namespace {

TEST(Semaphore, PermitsAreCountedAndGivenBackByScope) {
    Semaphore s(2);
    auto a = s.try_acquire();
    auto b = s.try_acquire();
    ASSERT_TRUE(a && b);
    EXPECT_EQ(s.available(), 0u);
    EXPECT_FALSE(s.try_acquire());
    EXPECT_FALSE(s.try_acquire_for(std::chrono::milliseconds(10)));
    EXPECT_EQ(s.waiting(), 0u);  // a timed-out wait leaves the queue
    a.reset();
    EXPECT_EQ(s.available(), 1u);
    {
        auto c = s.acquire();
        EXPECT_EQ(s.available(), 0u);
    }
    b->release();
    b->release();  // a second release is a no-op
    EXPECT_EQ(s.available(), 2u);
}

TEST(Semaphore, ReleaseWakesTheLongestWaiterBeforeAnyTry) {
    Semaphore s(1);
    auto held = s.acquire();
    std::atomic<int> order{0};
    // Plain ints are enough, as each is written by one thread and read after that thread is
    // joined.
    int first = 0, second = 0;
    std::latch let_t1_go{1};
    std::jthread t1([&] {
        auto p = s.acquire();
        first = ++order;
        let_t1_go.wait();  // keeps the permit until the try below has run
    });
    // t1 must be queued before t2 starts, or the order checked at the end would be left to chance.
    ASSERT_TRUE(eventually([&] { return s.waiting() == 1; }));
    std::jthread t2([&] {
        auto p = s.try_acquire_for(std::chrono::seconds(10));
        ASSERT_TRUE(p);
        second = ++order;
    });
    ASSERT_TRUE(eventually([&] { return s.waiting() == 2; }));
    // A try never overtakes queued requests.
    held.release();
    // Fails whether or not t1 has woken yet: it cannot give its permit back before the latch
    // opens.
    EXPECT_FALSE(s.try_acquire());
    let_t1_go.count_down();
    t1.join();
    t2.join();
    EXPECT_EQ(first, 1);
    EXPECT_EQ(second, 2);
    EXPECT_EQ(s.available(), 1u);
}

}  // namespace
