#include "app/shell/window_watchers.h"

#include <fmt/format.h>

#include "core/support/applog.h"

namespace quillo_tauri::shell {

void watch_live_resize(platform::ShellWindow& window, platform::WindowShell& shell) {
    // One watcher carries both phases; each is announced as its own
    // observer, as the log readers expect.
    const bool installed = window.watch_live_resize(
        [&shell](bool started) { shell.emit_event("live-resize", nlohmann::json(started)); });
    for (const char* name : {"NSWindowWillStartLiveResizeNotification", "NSWindowDidEndLiveResizeNotification"})
        quillo_core::applog::write_stderr(
            fmt::format("[quillo] observateur {} enregistré : {}\n", name, installed ? "true" : "false"));
}

void watch_mouse_nav_buttons(platform::ShellWindow& window, platform::WindowShell& shell) {
    const bool installed = window.watch_other_mouse_buttons([&shell](int button, bool released) {
        if (button != 3 && button != 4) return false;
        // A press alone says nothing; the release is the click.
        if (released) shell.emit_event("mouse-nav", nlohmann::json(button == 3 ? "back" : "forward"));
        return true;
    });
    quillo_core::applog::write_stderr(
        fmt::format("[quillo] mouse back/forward button monitor: {}\n", installed ? "true" : "false"));
}

}  // namespace quillo_tauri::shell
