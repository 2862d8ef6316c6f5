#include "app/platform/launcher.h"

#include <spawn.h>
#include <sys/wait.h>

#include <string>
#include <thread>

#include "core/support/applog.h"
#include "core/support/best_effort.h"

extern char** environ;

namespace quillo_tauri::platform {

namespace fs = std::filesystem;

std::vector<std::string> reveal_command(const fs::path& target) {
    std::error_code ec;
    fs::path abs = fs::absolute(target, ec);
    if (ec) abs = target;
    // A folder opens itself; a file opens the folder that holds it.
    const fs::path folder = fs::is_directory(abs, ec) ? abs : abs.parent_path();
    return {"xdg-open", folder.string()};
}

bool XdgLauncher::reveal(const fs::path& target) {
    const auto args = reveal_command(target);
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (::posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return false;
    // Reap the child without making the caller wait for it.
    std::thread([pid] {
        try {
            int status = 0;
            ::waitpid(pid, &status, 0);
        } catch (...) {
            quillo_core::log_caught("reveal: reaper failed");
        }
    }).detach();
    return true;
}

bool RecordingLauncher::reveal(const fs::path& target) {
    std::lock_guard lock(mu_);
    revealed_.push_back(target);
    return true;
}

std::vector<fs::path> RecordingLauncher::revealed() const {
    std::lock_guard lock(mu_);
    return revealed_;
}

}  // namespace quillo_tauri::platform
