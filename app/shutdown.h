// Leaving the process: the quit flags and the final shutdown.
#pragma once

#include <atomic>
#include <filesystem>
#include <string_view>

namespace quillo_core::db {
class WriterDb;
}

namespace quillo_tauri::platform {
class WindowShell;
}

namespace quillo_tauri {

class StartupSteps;

// Set once the user confirmed quitting (or a restart/update asked for it):
// from then on exits and main-window closes during an analysis go through.
// False at start, never reset; sequentially consistent.
extern std::atomic<bool> FORCE_QUIT;
// Makes the final shutdown relaunch the program instead of exiting.
extern std::atomic<bool> UPDATE_RESTART;

// Decides on an exit request (`what` names it in the log): while an analysis
// runs and FORCE_QUIT is not set, the main window is brought forward and
// told ("close-requested-during-analysis"), and true is returned: the
// process goes on. False when the exit may proceed.
bool hold_back_quit(const StartupSteps& steps, platform::WindowShell& shell, std::string_view what);

// Checkpoints the database when the writer is free at once (otherwise the
// write-ahead log is replayed at the next start), then relaunches or exits
// with status 0 without running destructors. Never returns. `writer` may be
// null when the database never opened.
[[noreturn]] void shutdown_now(quillo_core::db::WriterDb* writer);

// The program a relaunch starts: `exe` (the running program's path, read at
// start) rebased into `install_dir`, the folder an update replaces, so the
// relaunch runs the updated program; `exe` itself without an install
// folder. A program outside that folder gives `install_dir`/bin/<its name>.
std::filesystem::path relaunch_path(const std::filesystem::path& exe, const std::filesystem::path& install_dir);
// Takes the relaunch path from /proc/self/exe now, while it still names the
// program that runs: called at start, before any update.
void remember_relaunch_path(const std::filesystem::path& install_dir);

// The checkpoint-and-log half of shutdown_now, testable without exiting.
// Returns true when the checkpoint ran.
bool shutdown_checkpoint(quillo_core::db::WriterDb* writer);

}  // namespace quillo_tauri
