// Several threads running one detector session at once get the boxes a lone
// caller gets, frame for frame.
#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <sched.h>

#include "core/inference/detector.h"
#include "core/inference/session.h"
#include "inference_support.h"
#include "support/test_support.h"

using namespace quillo_core::inference;

namespace {

// Frames whose red and green means differ, so each one scores differently.
std::vector<std::vector<std::uint8_t>> coloured_frames() {
    std::vector<std::vector<std::uint8_t>> frames;
    for (int i = 0; i < 6; ++i)
        frames.push_back(quillo_test::solid_rgba(48, 36, static_cast<std::uint8_t>(40 * i),
                                                 static_cast<std::uint8_t>(255 - 35 * i), 90));
    return frames;
}

bool same_boxes(const std::vector<Detection>& a, const std::vector<Detection>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (a[i].classIndex != b[i].classIndex || a[i].confidence != b[i].confidence || a[i].x1 != b[i].x1 ||
            a[i].y1 != b[i].y1 || a[i].x2 != b[i].x2 || a[i].y2 != b[i].y2)
            return false;
    return true;
}

TEST(ConcurrentRuns, SessionThreadsShareTheCores) {
    struct Case {
        unsigned hw, runs, want;
    } cases[] = {
        {8, 1, 8}, {8, 2, 4}, {8, 3, 2}, {8, 4, 2}, {8, 8, 1}, {8, 32, 1},  // never below one thread
        {8, 0, 8},                                                          // no callers count as one
        {0, 1, 2}, {0, 4, 1},                                               // unknown core count
    };
    for (auto c : cases) EXPECT_EQ(concurrent_intra_threads(c.hw, c.runs), c.want) << c.hw << " " << c.runs;
    EXPECT_FALSE(intra_threads_for(0));
    EXPECT_EQ(intra_threads_for(1), concurrent_intra_threads(usable_cores(), 1));
}

// A process held to some of the machine's processors (taskset, a
// container's cpuset) sizes its models' threads for those it may use, as
// coreutils' nproc counts them under the same mask, not for the machine's.
TEST(ConcurrentRuns, ThreadsFitTheProcessorsThisProcessMayUse) {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    ASSERT_EQ(::sched_getaffinity(0, sizeof allowed, &allowed), 0);
    std::vector<int> cpus;
    for (int c = 0; c < CPU_SETSIZE; ++c)
        if (CPU_ISSET(c, &allowed)) cpus.push_back(c);
    for (const std::size_t keep : {std::size_t{1}, std::size_t{2}, cpus.size()}) {
        if (keep > cpus.size()) continue;
        SCOPED_TRACE(keep);
        // On a thread of its own, so the test's other threads keep their mask.
        std::thread([&] {
            cpu_set_t some;
            CPU_ZERO(&some);
            for (std::size_t i = 0; i < keep; ++i) CPU_SET(cpus[i], &some);
            ASSERT_EQ(::sched_setaffinity(0, sizeof some, &some), 0);
            const auto nproc = quillo_test::command_output({"nproc"});
            ASSERT_TRUE(nproc);
            const unsigned peer = static_cast<unsigned>(std::stoul(*nproc));
            EXPECT_EQ(peer, keep);
            EXPECT_EQ(usable_cores(), peer);
            EXPECT_EQ(intra_threads_for(1), peer);
            EXPECT_EQ(intra_threads_for(8), std::max(1u, peer / 8));
        }).join();
    }
}

TEST(ConcurrentRuns, DetectorRunsAtOnceGiveTheLoneRunsBoxes) {
    const auto frames = coloured_frames();
    for (unsigned intra : {1u, 2u}) {
        auto session = load_rtdetr_from_file(quillo_test::tiny_models_dir() / "detector_tiny.onnx", false, intra);
        ASSERT_TRUE(session) << session.error().to_string();

        std::vector<std::vector<Detection>> lone;
        for (const auto& f : frames) lone.push_back(run_rtdetr_sync(*session, f, 48, 36).value());
        ASSERT_FALSE(same_boxes(lone[0], lone[5])) << "the frames must tell the runs apart";

        constexpr int kThreads = 8, kRounds = 25;
        std::atomic<int> wrong{0}, failed{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([&, t] {
                for (int r = 0; r < kRounds; ++r) {
                    // Each thread walks the frames from its own starting point.
                    const std::size_t i = static_cast<std::size_t>(t + r) % frames.size();
                    auto got = run_rtdetr_sync(*session, frames[i], 48, 36);
                    if (!got)
                        ++failed;
                    else if (!same_boxes(*got, lone[i]))
                        ++wrong;
                }
            });
        for (auto& th : threads) th.join();
        EXPECT_EQ(failed.load(), 0) << intra;
        EXPECT_EQ(wrong.load(), 0) << intra;
    }
}

}  // namespace
