#include "core/sync/pixel_budget.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "support/eventually.h"

using quillo_core::sync::PixelBudget;
using quillo_test::eventually;

namespace {

TEST(PixelBudget, ASecondHolderWaitsUntilTheFirstReleases) {
    PixelBudget budget(100);
    auto first = budget.acquire(70);
    std::atomic<bool> got{false};
    std::jthread second([&] {
        auto lease = budget.acquire(50);
        got = true;
    });
    ASSERT_TRUE(eventually([&] { return budget.waiting() == 1; }));
    EXPECT_FALSE(got);
    EXPECT_EQ(budget.held(), 70u);
    first.release();
    ASSERT_TRUE(eventually([&] { return got.load(); }));
    second.join();
    EXPECT_EQ(budget.held(), 0u);
}

TEST(PixelBudget, HoldersThatFitTogetherDoNotWait) {
    PixelBudget budget(100);
    auto a = budget.acquire(40);
    auto b = budget.acquire(60);
    EXPECT_EQ(budget.held(), 100u);
    EXPECT_EQ(budget.waiting(), 0u);
}

// A picture larger than the whole budget is served once nothing else is
// held, and holds everyone else back while it is.
TEST(PixelBudget, AHolderLargerThanTheBudgetProceedsAlone) {
    PixelBudget budget(100);
    auto small = budget.acquire(10);
    std::atomic<int> stage{0};
    std::jthread big([&] {
        auto lease = budget.acquire(500);
        stage = 1;
        while (stage != 2) std::this_thread::yield();
    });
    ASSERT_TRUE(eventually([&] { return budget.waiting() == 1; }));
    small.release();
    ASSERT_TRUE(eventually([&] { return stage.load() == 1; }));
    EXPECT_EQ(budget.held(), 500u);
    std::atomic<bool> after{false};
    std::jthread next([&] {
        auto lease = budget.acquire(1);
        after = true;
    });
    ASSERT_TRUE(eventually([&] { return budget.waiting() == 1; }));
    EXPECT_FALSE(after);
    stage = 2;
    ASSERT_TRUE(eventually([&] { return after.load(); }));
}

// Requests are served in arrival order: a large one waiting is not passed
// by a small one that would fit.
TEST(PixelBudget, ALaterSmallRequestDoesNotOvertakeAWaitingLargeOne) {
    PixelBudget budget(100);
    auto held = budget.acquire(60);
    std::atomic<int> order{0}, large_at{0}, small_at{0};
    std::jthread large([&] {
        auto l = budget.acquire(80);
        large_at = ++order;
    });
    ASSERT_TRUE(eventually([&] { return budget.waiting() == 1; }));
    // 30 would fit beside the 60 held now, but not beside the large one
    // once it is served: the small one must wait behind it, and then for its
    // release, so the order of the two is fixed.
    std::jthread small([&] {
        auto l = budget.acquire(30);
        small_at = ++order;
    });
    ASSERT_TRUE(eventually([&] { return budget.waiting() == 2; }));
    EXPECT_EQ(order.load(), 0);
    held.release();
    large.join();
    small.join();
    EXPECT_EQ(large_at.load(), 1);
    EXPECT_EQ(small_at.load(), 2);
}

}  // namespace
