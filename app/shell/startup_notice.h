// The start-up notice: once the interface has reported its language (or
// after ten seconds without it), the graphics-acceleration notice for a
// start at which acceleration was switched off because an earlier launch
// failed on it.
#pragma once

#include <chrono>
#include <functional>
#include <string_view>
#include <thread>

namespace quillo_tauri::shell {

struct StartupNoticeOptions {
    // The interface's language is looked for every `poll`, at most `polls`
    // times.
    std::chrono::milliseconds poll{250};
    int polls = 40;
    // Shows the notice and returns when it is closed; unset: show_native_error.
    std::function<void(std::string_view title, std::string_view body)> show;
};

// Waits for the language as above, then shows the notice in the notice
// language; returns once the notice is closed.
void run_startup_notice(const StartupNoticeOptions& options);

// The same on a thread of its own; nothing waits for it.
std::thread spawn_startup_notice(StartupNoticeOptions options);

}  // namespace quillo_tauri::shell
