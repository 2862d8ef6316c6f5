/*
 * Checks a window frame from saved file to screen and back, and how the main window answers close
 * and focus events. Fitting, parsing and printing are tested as plain functions. The other frame
 * tests put a JSON file on disk, let a FrameStore restore it into a headless window, change that
 * window and hand it to record. The store's last frame, generation and write count then show what
 * was noticed and what reached the disk. Restoring comes before recording, because it gives the
 * store its path even when there is no file.
 */
#include "app/shell/window_frame.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <limits>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/platform/window_shell.h"
#include "core/support/atomic_file.h"
#include "tests/support/test_support.h"

namespace quillo_tauri::shell::window_frame {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using platform::HeadlessWindow;
using platform::MonitorInfo;

// One row of the fitting table; an empty want means the frame must be refused, not adjusted.
struct FitCase {
    const char* name;
    Frame frame;
    std::vector<MonitorRect> monitors;
    std::optional<Frame> want;
};

// Covers refusal, shrinking and moving. A frame under 480 x 320, one that is not finite and an
// empty monitor list are refused; an oversized or misplaced frame is adjusted, and its maximised
// flag is carried over.
TEST(WindowFrameFit, Table) {
    const MonitorRect hd{0, 0, 1920, 1080};
    const MonitorRect narrow{0, 0, 1440, 900};
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Worked rows: x 820 plus width 1200 ends at 2020, 100 past 1920, so x becomes 720. From x
    // 1420, a width of 1000 covers 500 on each of two monitors; the tie goes to the later one, and
    // x moves to its left edge, 1920.
    const FitCase cases[] = {
        {"fits as it is", {100, 50, 1200, 800, false}, {hd}, Frame{100, 50, 1200, 800, false}},
        {"479 wide is never restored", {0, 0, 479, 800, false}, {hd}, std::nullopt},
        {"319 high is never restored", {0, 0, 800, 319, false}, {hd}, std::nullopt},
        {"smallest restored", {0, 0, 480, 320, true}, {hd}, Frame{0, 0, 480, 320, true}},
        {"not finite", {nan, 0, 800, 600, false}, {hd}, std::nullopt},
        {"no monitor", {0, 0, 800, 600, false}, {}, std::nullopt},
        {"2000 wide on a 1440 monitor", {0, 0, 2000, 800, false}, {narrow}, Frame{0, 0, 1440, 800, false}},
        {"2000 x 900 at x 1500 on 1920", {1500, 0, 2000, 900, false}, {hd}, Frame{0, 0, 1920, 900, false}},
        {"100 off the right edge moves left", {820, 10, 1200, 600, false}, {hd}, Frame{720, 10, 1200, 600, false}},
        {"gone monitor: onto the first, shrunk", {5000, 3000, 2500, 1200, false}, {narrow, hd},
         Frame{0, 0, 1440, 900, false}},
        {"equal overlap: the later monitor", {1420, 100, 1000, 600, false}, {hd, MonitorRect{1920, 0, 1920, 1080}},
         Frame{1920, 100, 1000, 600, false}},
        {"negative desktop coordinates", {-1800, 200, 1000, 700, false}, {hd, MonitorRect{-1920, 0, 1920, 1080}},
         Frame{-1800, 200, 1000, 700, false}},
    };
    for (const auto& c : cases) EXPECT_EQ(fit(c.frame, c.monitors), c.want) << c.name;
}

TEST(WindowFrameFile, ParseAndCompactForm) {
    // Compared as text, so key order, the absence of spaces and the ".0" on whole numbers are all
    // part of the expected form.
    EXPECT_EQ(to_json({10, 20.5, 1200, 800, true}), R"({"x":10.0,"y":20.5,"width":1200.0,"height":800.0,"maximized":true})");
    // JSON has no infinity, so such a value is written as null.
    EXPECT_EQ(to_json({std::numeric_limits<double>::infinity(), 0, 1, 1, false}),
              R"({"x":null,"y":0.0,"width":1.0,"height":1.0,"maximized":false})");
    // A missing maximized reads as false and an unknown key is ignored, while a missing or
    // non-numeric measure below refuses the whole text.
    EXPECT_EQ(parse(R"({"x":1,"y":2,"width":900,"height":700,"extra":"x"})").value(), (Frame{1, 2, 900, 700, false}));
    EXPECT_FALSE(parse(R"({"x":1,"y":2,"width":900})").has_value());
    EXPECT_FALSE(parse(R"({"x":1,"y":2,"width":"900","height":700})").has_value());
    EXPECT_FALSE(parse("not json").has_value());
}

// The saved file as Python's json module reads it.
json python_reads(const fs::path& file) {
    // The path reaches Python as argv[1], so it is never parsed as part of the script.
    const std::string cmd = "python3 -c 'import json,sys; print(json.dumps(json.load(open(sys.argv[1]))))' '" +
                            file.string() + "'";
    FILE* p = ::popen(cmd.c_str(), "r");
    if (p == nullptr) return nullptr;
    std::string out;
    char buf[512];
    while (std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
    ::pclose(p);
    // With exceptions turned off, unreadable output gives a discarded value, which fails the
    // caller's comparison instead of throwing.
    return json::parse(out, nullptr, false);
}

// A store, a headless window and a temporary directory for one test. Tests that need another write
// delay replace the store before they restore.
struct Stored {
    quillo_test::TempDir tmp;
    std::shared_ptr<FrameStore> store = std::make_shared<FrameStore>();
    HeadlessWindow window;
    fs::path file() const { return tmp / "quillo" / "window-frame.json"; }
    // The directory is made first because ofstream does not create it. The temporary stream closes
    // at the end of its statement, so the text is on disk before restore reads it.
    void save(const std::string& text) {
        fs::create_directories(tmp / "quillo");
        std::ofstream(file()) << text;
    }
    void restore() { store->restore(window, tmp / "quillo"); }
    void restore_with(LaunchState* launch) { store->restore(window, tmp / "quillo", launch); }
};

TEST(WindowFrameRestore, TooSmallKeepsTheDefaultButLaterChangesAreSaved) {
    Stored s;
    // 479 is one below the smallest width and 700 is a valid height, so the width alone causes the
    // refusal.
    s.save(R"({"x":10,"y":10,"width":479,"height":700,"maximized":false})");
    const auto before = s.window.inner_size();
    s.restore();
    EXPECT_EQ(s.window.inner_size(), before);
    EXPECT_FALSE(s.store->last().has_value());
    // The path is set although the frame was refused; later changes need it to be saved.
    EXPECT_EQ(s.store->path(), s.file());
}

TEST(WindowFrameRestore, FittedOntoTheMonitorAndMaximisedAfter) {
    Stored s;
    s.save(R"({"x":1500,"y":0,"width":2000,"height":900,"maximized":true})");
    s.restore();
    EXPECT_EQ(s.window.inner_size(), (std::pair<std::int64_t, std::int64_t>{1920, 900}));
    EXPECT_EQ(s.window.outer_position(), (std::pair<std::int64_t, std::int64_t>{0, 0}));
    EXPECT_EQ(s.window.is_maximized(), true);
    // The store remembers the fitted frame, not the 2000 wide one from the file, together with the
    // maximised flag.
    EXPECT_EQ(s.store->last(), (Frame{0, 0, 1920, 900, true}));
    EXPECT_EQ(s.store->generation(), 0u);  // an unchanged window is not written again
    s.store->flush();
    EXPECT_EQ(s.store->writes(), 0u);
}

TEST(WindowFrameRestore, AMaximisedFrameWaitsUntilTheInterfaceIsShown) {
    Stored s;
    s.save(R"({"x":10,"y":10,"width":1000,"height":700,"maximized":true})");
    // Passing a LaunchState to restore makes it size the window at once but leave the maximise for
    // mark_interface_shown.
    LaunchState launch;
    s.restore_with(&launch);
    EXPECT_EQ(s.window.is_maximized(), false);
    EXPECT_EQ(s.window.inner_size(), (std::pair<std::int64_t, std::int64_t>{1000, 700}));
    mark_interface_shown(launch, s.window);
    EXPECT_EQ(s.window.is_maximized(), true);
    // Shown once: un-maximised by the user, it stays so.
    s.window.set_states(false, false, false);
    mark_interface_shown(launch, s.window);
    EXPECT_EQ(s.window.is_maximized(), false);
    // Once shown, a maximise is not deferred any more.
    maximize_or_defer(launch, s.window);
    EXPECT_EQ(s.window.is_maximized(), true);
    // A frame that is not maximised leaves nothing waiting.
    Stored normal;
    normal.save(R"({"x":10,"y":10,"width":1000,"height":700,"maximized":false})");
    LaunchState fresh;
    normal.restore_with(&fresh);
    mark_interface_shown(fresh, normal.window);
    EXPECT_EQ(normal.window.is_maximized(), false);
}

TEST(WindowFrameRecord, ABurstIsWrittenOnceWithTheLastFrame) {
    Stored s;
    s.restore();  // no file: PATH set, nothing restored
    // Ten moves, 30 ms apart, end at x = 100 + 9 = 109. The write count must still be 0 after the
    // last pause.
    for (int i = 0; i < 10; ++i) {
        s.window.set_outer_position(100 + i, 80);
        s.store->record(s.window);
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
    EXPECT_EQ(s.store->writes(), 0u);
    // Polls for up to 3 seconds, then waits another 200 ms so that an unwanted second write would
    // show in the count.
    for (int i = 0; i < 300 && s.store->writes() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(s.store->writes(), 1u);
    EXPECT_EQ(python_reads(s.file()),
              json::parse(R"({"x":109.0,"y":80.0,"width":1200.0,"height":800.0,"maximized":false})"));
}

TEST(WindowFrameRecord, FlushAtExitSavesAChangeInsideTheDelay) {
    Stored s;
    // A 30 second delay keeps the timed write out of the test, so the file can only come from
    // flush.
    s.store = std::make_shared<FrameStore>(std::chrono::seconds(30));
    s.restore();
    s.window.set_inner_size(1000, 700);
    s.store->record(s.window);
    s.store->flush();
    EXPECT_EQ(python_reads(s.file()),
              json::parse(R"({"x":0.0,"y":0.0,"width":1000.0,"height":700.0,"maximized":false})"));
    s.store->flush();  // already written
    EXPECT_EQ(s.store->writes(), 1u);
}

TEST(WindowFrameRecord, StatesThatRecordNothingOrKeepTheNormalFrame) {
    Stored s;
    s.store = std::make_shared<FrameStore>(std::chrono::seconds(30));
    s.restore();
    // The third argument is the maximised state. With no normal frame known yet there is nothing
    // to pair it with, so the generation stays 0.
    s.window.set_states(false, false, true);
    s.store->record(s.window);  // maximised before any normal frame
    EXPECT_EQ(s.store->generation(), 0u);
    // The states set by the first two arguments are tried one at a time; neither may be recorded
    // as a frame.
    s.window.set_states(true, false, false);
    s.store->record(s.window);
    s.window.set_states(false, true, false);
    s.store->record(s.window);
    EXPECT_EQ(s.store->generation(), 0u);

    s.window.set_states(false, false, false);
    s.window.set_scale(2.0);  // physical pixels are halved back to points
    s.window.set_outer_position(300, 200);
    s.store->record(s.window);
    s.store->record(s.window);  // unchanged: not a change
    EXPECT_EQ(s.store->generation(), 1u);
    s.window.set_states(false, false, true);
    // The size of the maximised window must not replace 1200 x 800, or un-maximising after the
    // next launch would have no normal size to return to.
    s.window.set_inner_size(1920, 1080);
    s.store->record(s.window);
    EXPECT_EQ(s.store->last(), (Frame{300, 200, 1200, 800, true}));
    s.store->flush();
    EXPECT_EQ(parse(quillo_core::read_file(s.file()).value()).value(), (Frame{300, 200, 1200, 800, true}));
}

TEST(MainWindowEvents, CloseQuitsUnlessAnAnalysisRunsAndFocusIsPublished) {
    platform::HeadlessWindowShell shell;
    HeadlessWindow window;
    std::atomic<bool> force{false};
    bool running = true;
    int exits = 0;
    // No frame store is given, so only the close and focus handling is under test.
    MainWindowContext ctx{.frames = nullptr,
                          .window_focused = std::make_shared<std::atomic<bool>>(true),
                          .force_quit = &force,
                          .analysis_running = [&] { return running; },
                          .request_exit = [&] { ++exits; },
                          .shell = &shell};
    // The event counts as handled in all three close cases; what differs is whether request_exit
    // is called or the interface is told.
    EXPECT_TRUE(on_main_window_event(ctx, window, MainWindowEvent::CloseRequested));
    EXPECT_EQ(exits, 0);
    EXPECT_EQ(shell.payloads_of("close-requested-during-analysis").size(), 1u);
    force = true;
    EXPECT_TRUE(on_main_window_event(ctx, window, MainWindowEvent::CloseRequested));
    EXPECT_EQ(exits, 1);
    EXPECT_EQ(shell.payloads_of("close-requested-during-analysis").size(), 1u);  // not sent again
    // Force is cleared so that the next exit can only be due to the analysis no longer running.
    force = false;
    running = false;  // paused or idle
    EXPECT_TRUE(on_main_window_event(ctx, window, MainWindowEvent::CloseRequested));
    EXPECT_EQ(exits, 2);

    on_main_window_event(ctx, window, MainWindowEvent::FocusLost);
    EXPECT_FALSE(ctx.window_focused->load());
    on_main_window_event(ctx, window, MainWindowEvent::FocusGained);
    EXPECT_TRUE(ctx.window_focused->load());
}

}  // namespace
}  // namespace quillo_tauri::shell::window_frame
