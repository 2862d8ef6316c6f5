#include "app/runtime/blocking_pool.h"

#include <atomic>
#include <chrono>
#include <latch>
#include <thread>

#include <gtest/gtest.h>

namespace {

using namespace quillo_tauri::server;
using namespace std::chrono_literals;

bool eventually(const std::function<bool()>& cond) {
    for (int i = 0; i < 400; ++i) {
        if (cond()) return true;
        std::this_thread::sleep_for(5ms);
    }
    return cond();
}

TEST(BlockingPool, GrowsToTheCeilingAndShrinksWhenIdle) {
    BlockingPool pool(3, 50ms);
    std::latch release(1);
    std::atomic<int> done{0};
    for (int i = 0; i < 5; ++i) {
        pool.spawn([&] {
            release.wait();
            ++done;
        });
    }
    EXPECT_TRUE(eventually([&] { return pool.thread_count() == 3; }));
    release.count_down();
    EXPECT_TRUE(eventually([&] { return done == 5; }));
    EXPECT_TRUE(eventually([&] { return pool.thread_count() == 0; }));
    // Work after shrinking starts a thread again.
    pool.spawn([&] { ++done; });
    EXPECT_TRUE(eventually([&] { return done == 6; }));
}

TEST(BlockingPool, SurvivesThrowingTasksAndDrainsOnDestruction) {
    std::atomic<int> done{0};
    {
        BlockingPool pool(2);
        pool.spawn([] { throw std::runtime_error("task failed"); });
        for (int i = 0; i < 20; ++i) pool.spawn([&] {
            std::this_thread::sleep_for(1ms);
            ++done;
        });
    }
    EXPECT_EQ(done, 20);
}

}  // namespace
