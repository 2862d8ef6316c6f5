/*
 * Shows a notice by starting zenity as a child process and waiting for it, with standard error as
 * the fallback. It also picks the language of such notices and reads the desktop's text scale with
 * a default.
 */
#include "app/shell/native_dialog.h"
#include "app/platform/child_spawn.h"

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdlib>

#include <fmt/format.h>

#include "app/platform/accent_color.h"
#include "app/platform/dialog_program.h"
#include "app/platform/launcher.h"
#include "app/shell/app_menu.h"
#include "app/shell/ui_lang.h"
#include "core/support/applog.h"

extern char** environ;

namespace quillo_tauri::shell {

namespace {

// Starts the program and waits for it; false when it could not start.
bool run_and_wait(const std::vector<std::string>& args) {
    // These pointers borrow the strings in `args`, which must stay unchanged until the spawn
    // returns. The null at the end marks the end of the vector for posix_spawn.
    std::vector<char*> argv;
    argv.reserve(args.size() + 1);
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    platform::ChildSpawn child;
    // Returns an error number instead of setting errno, and takes argv[0] as a path without
    // searching PATH, so the caller passes the program already located.
    if (posix_spawn(&pid, argv[0], child.file_actions(), child.attributes(), argv.data(), environ) != 0) return false;
    int status = 0;
    // A signal can interrupt the wait while the dialog is still open, so EINTR waits again;
    // another error ends the loop.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return true;
}

}  // namespace

std::vector<std::string> native_error_command(const std::string& zenity, std::string_view title,
                                              std::string_view message) {
    return {zenity, "--error", "--no-markup", "--title", std::string(title), "--text", std::string(message)};
}

void show_native_error(std::string_view title, std::string_view message) {
    if (platform::has_display()) {
        if (auto zenity = platform::find_program("zenity")) {
            // Its exit status (closed, cancelled) changes nothing.
            if (run_and_wait(native_error_command(zenity->string(), title, message))) return;
        }
    }
    // Reached without a display, without zenity, or when zenity could not be started, so the
    // message still appears somewhere.
    quillo_core::applog::write_stderr(fmt::format("[quillo] {}: {}\n", title, message));
}

std::string_view native_notice_lang() {
    if (app_menu::LANG_KNOWN.load()) return app_menu::current_lang();
    return app_menu::kLangs[ui_lang()];
}

}  // namespace quillo_tauri::shell

namespace quillo_tauri::shell::text_scale {

double system_text_scale() { return platform::read_text_scale().value_or(1.0); }

}  // namespace quillo_tauri::shell::text_scale
