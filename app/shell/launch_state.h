// Whether the interface has been shown yet, and what waits for that: a
// main window restored maximised is maximised once it is first shown, so
// the page never appears in a maximised window that is not yet laid out.
#pragma once

#include <mutex>

#include "app/platform/window_shell.h"

namespace quillo_tauri::shell {

struct LaunchState {
    std::mutex mu;
    bool shown = false;
    bool maximize_when_shown = false;
};

// Maximises the window now when the interface was already shown, else
// records that it must be maximised when it is first shown. A failed
// maximise is ignored.
void maximize_or_defer(LaunchState& launch, platform::ShellWindow& window);

// The interface was shown: applies a deferred maximise once; later calls
// change nothing.
void mark_interface_shown(LaunchState& launch, platform::ShellWindow& window);

}  // namespace quillo_tauri::shell
