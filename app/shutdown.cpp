#include "app/shutdown.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app/platform/window_shell.h"
#include "app/runtime/startup_hooks.h"
#include "core/db/gate.h"
#include "core/support/applog.h"

namespace quillo_tauri {

namespace db = quillo_core::db;

std::atomic<bool> FORCE_QUIT{false};
std::atomic<bool> UPDATE_RESTART{false};

namespace {

// The arguments this process was started with, for the relaunch.
std::vector<std::string> own_command_line() {
    std::vector<std::string> args;
    std::FILE* f = std::fopen("/proc/self/cmdline", "rb");
    if (!f) return args;
    std::string cur;
    for (int c; (c = std::fgetc(f)) != EOF;) {
        if (c == 0) {
            args.push_back(std::move(cur));
            cur.clear();
        } else {
            cur.push_back(static_cast<char>(c));
        }
    }
    std::fclose(f);
    return args;
}

// Where the relaunch execs: set at start, before an update can swap the
// install folder.
std::filesystem::path& relaunch_target() {
    static std::filesystem::path target;
    return target;
}

}  // namespace

std::filesystem::path relaunch_path(const std::filesystem::path& exe, const std::filesystem::path& install_dir) {
    namespace fs = std::filesystem;
    if (exe.empty() || install_dir.empty()) return exe;
    std::error_code ec;
    const fs::path dir = fs::weakly_canonical(install_dir, ec);
    const fs::path base = ec ? install_dir : dir;
    const fs::path inside = exe.lexically_relative(base);
    if (!inside.empty() && *inside.begin() != ".." && !inside.is_absolute()) return base / inside;
    // A program started from elsewhere relaunches the one the update put in
    // place, at the install folder's usual spot.
    return base / "bin" / exe.filename();
}

void remember_relaunch_path(const std::filesystem::path& install_dir) {
    std::error_code ec;
    const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (!ec) relaunch_target() = relaunch_path(exe, install_dir);
}

bool hold_back_quit(const StartupSteps& steps, platform::WindowShell& shell, std::string_view what) {
    if (FORCE_QUIT.load() || !analysis_running(steps)) return false;
    quillo_core::applog::durable(fmt::format("quit requested ({}) during an analysis: held back", what));
    shell.bring_main_window_forward();
    shell.emit_event("close-requested-during-analysis", nullptr);
    return true;
}

bool shutdown_checkpoint(db::WriterDb* writer) {
    if (!writer) return false;  // the database never opened: nothing to checkpoint
    auto done = db::checkpoint_if_free(*writer);
    if (done && *done) return true;
    if (!done) {
        quillo_core::applog::durable("shutdown: CHECKPOINT failed: " + done.error().to_string());
        return false;
    }
    quillo_core::applog::durable(
        "shutdown: base occupée, CHECKPOINT sauté (le WAL sera rejoué au prochain lancement)");
    return false;
}

void shutdown_now(db::WriterDb* writer) {
    shutdown_checkpoint(writer);
    if (UPDATE_RESTART.load()) {
        quillo_core::applog::durable("shutdown: relance après mise à jour (destructeurs sautés)");
        std::vector<std::string> args = own_command_line();
        if (!args.empty()) {
            std::vector<char*> argv;
            for (auto& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            // The new program opens its own database, lock and sockets.
            ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
            // The path, not /proc/self/exe: after an update that names the
            // old program, deleted with the folder it came from.
            const std::filesystem::path& target = relaunch_target();
            const std::string program = target.empty() ? std::string("/proc/self/exe") : target.string();
            ::execv(program.c_str(), argv.data());
            quillo_core::applog::durable(
                fmt::format("shutdown: relaunch of {} failed ({}), exiting", program, std::strerror(errno)));
        }
    } else {
        quillo_core::applog::durable("shutdown: sortie immédiate (destructeurs sautés — voir shutdown_now)");
    }
    std::fflush(nullptr);
    std::_Exit(0);
}

}  // namespace quillo_tauri
