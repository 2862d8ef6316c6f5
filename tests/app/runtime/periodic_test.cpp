/*
 * Checks the background threads that repeat a task until told to stop: they carry a name, outlive
 * a task that throws, and end early even in the middle of a long sleep. Tasks run on other
 * threads, so what they share with the test is atomic or behind a mutex, and the tests poll for a
 * run count rather than assume a timing.
 */
#include "app/runtime/periodic.h"

#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <stdexcept>

#include "support/eventually.h"
#include "support/test_support.h"

using namespace quillo_tauri::server;
using namespace std::chrono_literals;
using quillo_test::eventually;

namespace {

// The buffer starts zeroed, so a failed lookup gives an empty name and not random bytes.
std::string current_thread_name() {
    char buf[32] = {};
    ::pthread_getname_np(::pthread_self(), buf, sizeof buf);
    return buf;
}

TEST(Periodic, RunsRepeatedlyUnderItsNameAndSurvivesAThrowingRun) {
    quillo_test::IsolatedHome home;  // failures go to the durable log
    std::atomic<int> runs{0};
    std::string name;
    std::mutex mu;
    // Declared after the variables its task captures, so it is destroyed before them.
    PeriodicRunner runner;
    runner.every({"perf-snapshot-task", 1ms, 0ms}, [&](std::stop_token) {
        {
            std::lock_guard lk(mu);
            name = current_thread_name();
        }
        // Only the first run throws; getting to three shows that the loop went on after it.
        if (++runs == 1) throw std::runtime_error("first run fails");
    });
    ASSERT_TRUE(eventually([&] { return runs >= 3; }));
    runner.stop();
    EXPECT_EQ(runner.size(), 0u);
    std::lock_guard lk(mu);
    EXPECT_EQ(name, "perf-snapshot-t");  // cut to 15 bytes
}

TEST(Periodic, FirstDelayAndStopEndTheThreadPromptly) {
    std::atomic<int> runs{0};
    {
        PeriodicRunner runner;
        runner.every({"slow", 1h, 1h}, [&](std::stop_token) { ++runs; });
        runner.loop(
            "loop", [&](std::stop_token) { return std::chrono::steady_clock::duration(1h); }, 1h);
        EXPECT_EQ(runner.size(), 2u);
    }  // destruction stops both: the hour-long sleeps are interrupted
    EXPECT_EQ(runs, 0);
}

TEST(Periodic, LoopTakesItsPauseFromEachRun) {
    std::atomic<int> runs{0};
    auto t = spawn_loop(
        "loop",
        [&](std::stop_token) -> std::chrono::steady_clock::duration {
            // A throwing run returns no pause of its own, yet the loop must reach the fourth run.
            if (++runs == 2) throw std::runtime_error("x");
            return 1ms;
        },
        1ms);
    ASSERT_TRUE(eventually([&] { return runs >= 4; }));
    t.request_stop();
    t.join();
}

// True means the full time has passed, false that a stop was requested; with the stop already
// requested, the hour is not waited for.
TEST(Periodic, SleepForReportsAStop) {
    std::stop_source src;
    EXPECT_TRUE(sleep_for(src.get_token(), 1ms));
    src.request_stop();
    EXPECT_FALSE(sleep_for(src.get_token(), 1h));
}

}  // namespace
