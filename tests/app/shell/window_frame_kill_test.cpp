// SIGKILL while window frames are being saved: the file on disk is always
// a whole frame, the previous one or a newer one.
#include <fstream>
#include <random>

#include <gtest/gtest.h>

#include "app/platform/window_shell.h"
#include "app/shell/window_frame.h"
#include "tests/support/crash_child.h"
#include "tests/support/test_support.h"

namespace quillo_tauri::shell::window_frame {
namespace {

namespace fs = std::filesystem;

// The child half: bursts of moves, each burst's last frame written by the
// delayed write, and a flush between bursts, as at an exit.
TEST(FrameKillLoop, ChildSavesFramesForever) {
    const char* dir = std::getenv("QUILLO_TEST_FRAME_LOOP");
    if (dir == nullptr) GTEST_SKIP() << "child half of FrameKillLoop";
    auto store = std::make_shared<FrameStore>(std::chrono::milliseconds(1));
    platform::HeadlessWindow window;
    store->restore(window, fs::path(dir));
    quillo_test::tell_parent("ready");
    for (int i = 0;; ++i) {
        // Width and position move together, so a frame pieced from two
        // writes does not keep width - x at 900.
        const double x = 10 + i % 700;
        window.set_inner_size(x + 900, 700);
        window.set_outer_position(x, 40);
        store->record(window);
        if (i % 7 == 0) store->flush();
        if (i % 50 == 0) quillo_test::tell_parent("saved");
    }
}

TEST(FrameKillLoop, SigkillDuringBurstsNeverTearsTheFile) {
    quillo_test::TempDir dir;
    std::mt19937 rng(108);
    for (int round = 0; round < 10; ++round) {
        quillo_test::CrashChild child("FrameKillLoop.ChildSavesFramesForever",
                                      {{"QUILLO_TEST_FRAME_LOOP", dir.path().string()}});
        ASSERT_TRUE(child.wait_for_line("ready"));
        const long wanted = static_cast<long>(rng() % 4) + 1;
        ASSERT_TRUE(child.read_until([&](const std::vector<std::string>& lines) {
            return std::count(lines.begin(), lines.end(), "saved") >= wanted;
        }));
        child.kill();
        std::ifstream in(dir / "window-frame.json", std::ios::binary);
        const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        auto frame = parse(text);
        ASSERT_TRUE(frame.has_value()) << "round " << round << ": " << text;
        EXPECT_EQ(frame->width - frame->x, 900) << text;
        EXPECT_EQ(frame->height, 700) << text;
        EXPECT_EQ(frame->y, 40) << text;
    }
}

}  // namespace
}  // namespace quillo_tauri::shell::window_frame
