// The two native watchers of the main window: live-resize phases and the
// mouse's back and forward buttons, passed to the interface as window
// events ("live-resize" true or false, "mouse-nav" "back" or "forward").
#pragma once

#include "app/platform/window_shell.h"

namespace quillo_tauri::shell {

// Installs the live-resize watcher; one line per phase observed on
// standard error tells whether it was installed.
void watch_live_resize(platform::ShellWindow& window, platform::WindowShell& shell);

// Installs the mouse-button watcher: buttons 3 and 4 are swallowed and, on
// release, emitted as "back" and "forward"; other buttons pass on.
void watch_mouse_nav_buttons(platform::ShellWindow& window, platform::WindowShell& shell);

}  // namespace quillo_tauri::shell
