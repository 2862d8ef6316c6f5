/*
 * Waits a limited time for the interface language, then shows the graphics notice, either on the
 * calling thread or on one of its own.
 */
#include "app/shell/startup_notice.h"

#include <exception>

#include <fmt/format.h>

#include "app/shell/app_menu.h"
#include "app/shell/native_dialog.h"
#include "core/support/applog.h"

namespace quillo_tauri::shell {

void run_startup_notice(const StartupNoticeOptions& options) {
    // The flag is tested before each sleep, so a known language costs no delay; the defaults allow
    // 40 × 250 ms = 10 s.
    for (int i = 0; i < options.polls && !app_menu::LANG_KNOWN.load(); ++i) std::this_thread::sleep_for(options.poll);
    // Known or not by now: the notice language falls back to the system's.
    const auto [title, body] = app_menu::gpu_notice(native_notice_lang(), false);
    if (options.show) options.show(title, body);
    else show_native_error(title, body);
}

std::thread spawn_startup_notice(StartupNoticeOptions options) {
    return std::thread([options = std::move(options)] {
        // An exception leaving a thread's function would terminate the whole program, so it is
        // logged instead.
        try {
            run_startup_notice(options);
        } catch (const std::exception& e) {
            quillo_core::applog::durable(fmt::format("start-up notice failed: {}", e.what()));
        } catch (...) {
            quillo_core::applog::durable("start-up notice failed");
        }
    });
}

}  // namespace quillo_tauri::shell
