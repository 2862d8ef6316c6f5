/*
 * Decides under one mutex whether a maximise runs now or waits for the first showing, so a
 * deferred request is neither lost nor applied twice.
 */
#include "app/shell/launch_state.h"

namespace quillo_tauri::shell {

void maximize_or_defer(LaunchState& launch, platform::ShellWindow& window) {
    {
        std::lock_guard lock(launch.mu);
        if (!launch.shown) {
            launch.maximize_when_shown = true;
            return;
        }
    }
    (void)window.maximize();
}

void mark_interface_shown(LaunchState& launch, platform::ShellWindow& window) {
    bool maximize = false;
    {
        std::lock_guard lock(launch.mu);
        if (launch.shown) return;
        launch.shown = true;
        maximize = launch.maximize_when_shown;
        launch.maximize_when_shown = false;
    }
    // Runs after the lock is released, so the window call is never made with the mutex held.
    if (maximize) (void)window.maximize();
}

}  // namespace quillo_tauri::shell
