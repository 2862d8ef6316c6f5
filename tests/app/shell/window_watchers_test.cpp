/*
 * Attaches the live-resize and mouse-button watchers to a headless window, injects input and
 * checks the payloads that reach the shell. The watchers have to be attached before any input is
 * injected.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/platform/window_shell.h"
#include "app/shell/window_watchers.h"

namespace quillo_tauri::shell {
namespace {

using nlohmann::json;

TEST(WindowWatchers, LiveResizePhasesAndTheBackAndForwardButtons) {
    platform::HeadlessWindow window;
    platform::HeadlessWindowShell shell;
    // Capture starts before the watchers are attached, because they print their registration lines
    // while attaching.
    testing::internal::CaptureStderr();
    watch_live_resize(window, shell);
    watch_mouse_nav_buttons(window, shell);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[quillo] observateur NSWindowWillStartLiveResizeNotification enregistré : true\n"
              "[quillo] observateur NSWindowDidEndLiveResizeNotification enregistré : true\n"
              "[quillo] mouse back/forward button monitor: true\n");

    window.inject_live_resize(true);
    window.inject_live_resize(false);
    EXPECT_EQ(shell.payloads_of("live-resize"), (std::vector<json>{true, false}));

    struct Case {
        int button;
        bool released;
        bool swallowed;
    };
    // Buttons 3 and 4 are swallowed on press and release alike, so the press goes no further
    // although it sends nothing; other buttons pass through.
    const Case cases[] = {{3, false, true}, {3, true, true}, {4, false, true}, {4, true, true},
                          {2, true, false}, {0, false, false}, {5, true, false}};
    for (const auto& c : cases)
        EXPECT_EQ(window.inject_other_mouse_button(c.button, c.released), c.swallowed)
            << c.button << (c.released ? " up" : " down");
    // Only the releases of 3 and 4 speak, in order.
    EXPECT_EQ(shell.payloads_of("mouse-nav"), (std::vector<json>{"back", "forward"}));
}

}  // namespace
}  // namespace quillo_tauri::shell
