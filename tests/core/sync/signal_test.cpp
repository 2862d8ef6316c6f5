#include "core/sync/signal.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "support/eventually.h"

using quillo_core::sync::Signal;
using namespace std::chrono_literals;

namespace {

TEST(Signal, BlockingWaitSeesNotificationsAfterTheMark) {
    Signal s;
    auto rx = s.subscribe();
    EXPECT_FALSE(rx.wait_for(5ms));  // nothing happened: times out
    // A notification between the mark and the wait is not lost.
    s.notify_all();
    EXPECT_TRUE(rx.has_changed());
    EXPECT_TRUE(rx.wait_for(0ms));
    EXPECT_FALSE(rx.has_changed());  // the wait marked it seen

    std::jthread notifier([&] {
        std::this_thread::sleep_for(5ms);
        s.notify_all();
    });
    EXPECT_TRUE(rx.wait_for(10s));
    EXPECT_EQ(s.version(), 2u);
}

TEST(Signal, AsyncWaiterFiresOnceAndCanBeCancelled) {
    Signal s;
    auto rx = s.subscribe();
    std::atomic<int> calls{0};
    {
        auto w = rx.async_wait([&] { ++calls; });
        EXPECT_EQ(calls, 0);
        s.notify_all();
        EXPECT_EQ(calls, 1);
        s.notify_all();  // one-shot
        EXPECT_EQ(calls, 1);
        EXPECT_FALSE(w.cancel());  // already ran
    }
    // A version already past the seen one fires at once.
    auto late = rx.async_wait([&] { ++calls; });
    EXPECT_EQ(calls, 2);

    rx.mark_seen();
    {
        auto w = rx.async_wait([&] { ++calls; });
        EXPECT_TRUE(w.cancel());
    }
    s.notify_all();
    EXPECT_EQ(calls, 2);

    // Dropping an armed wait cancels it.
    rx.mark_seen();
    { auto w = rx.async_wait([&] { ++calls; }); }
    s.notify_all();
    EXPECT_EQ(calls, 2);
}

TEST(Signal, EveryRegisteredWaiterIsWoken) {
    Signal s;
    std::atomic<int> woken{0};
    std::vector<std::jthread> blocked;
    for (int i = 0; i < 3; ++i) {
        blocked.emplace_back([&, seen = s.version()] {
            if (s.wait_until(seen, Signal::Clock::now() + 10s)) ++woken;
        });
    }
    auto rx = s.subscribe();
    auto w1 = rx.async_wait([&] { ++woken; });
    auto w2 = rx.async_wait([&] { ++woken; });
    std::this_thread::sleep_for(5ms);
    s.notify_all();
    blocked.clear();
    EXPECT_EQ(woken, 5);
}

}  // namespace
