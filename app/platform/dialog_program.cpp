/*
 * Runs a program directly from its argument vector, collects its standard output and waits for it
 * to end, blocking the calling thread throughout. Failure shows as the exit code of -1 that the
 * result starts with.
 */
#include "app/platform/dialog_program.h"
#include "app/platform/child_spawn.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

extern char** environ;

namespace quillo_tauri::platform {

bool has_display() {
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
        const char* v = std::getenv(name);
        if (v != nullptr && *v != '\0') return true;
    }
    return false;
}

DialogRun run_dialog(const std::vector<std::string>& args) {
    DialogRun ran;
    if (args.empty()) return ran;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return ran;
    ChildSpawn child;
    // Must be queued before file_actions() adds the closing of descriptors from 3 up, or the pipe
    // could be gone before it is duplicated.
    posix_spawn_file_actions_adddup2(child.actions(), fds[1], 1);
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, argv[0], child.file_actions(), child.attributes(), argv.data(), environ);
    ::close(fds[1]);
    if (rc != 0) {
        ::close(fds[0]);
        return ran;
    }
    char buf[4096];
    // Reads to the end before waiting: a child with more output than the pipe holds would
    // otherwise block on writing while the parent waits for it.
    for (;;) {
        const ssize_t n = ::read(fds[0], buf, sizeof buf);
        if (n > 0) ran.out.append(buf, static_cast<std::size_t>(n));
        else if (n < 0 && errno == EINTR) continue;
        else break;
    }
    ::close(fds[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status)) ran.exit_code = WEXITSTATUS(status);
    return ran;
}

}  // namespace quillo_tauri::platform
