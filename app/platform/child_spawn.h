// What every child this program starts begins with: none of the program's
// descriptors beyond its standard streams (the database, its write-ahead
// log, listening and client sockets, pipes of other children), no blocked
// signal and every signal at its default action. The program blocks its
// quit signals to wait for them and ignores SIGPIPE; a child inheriting
// either would not quit when asked or would not see a broken pipe.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

namespace quillo_tauri::platform {

class ChildSpawn {
public:
    ChildSpawn() {
        posix_spawn_file_actions_init(&actions_);
        posix_spawnattr_init(&attr_);
        sigset_t none, all;
        sigemptyset(&none);
        sigfillset(&all);
        posix_spawnattr_setsigmask(&attr_, &none);
        posix_spawnattr_setsigdefault(&attr_, &all);
        posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    }
    ChildSpawn(const ChildSpawn&) = delete;
    ChildSpawn& operator=(const ChildSpawn&) = delete;
    ~ChildSpawn() {
        posix_spawn_file_actions_destroy(&actions_);
        posix_spawnattr_destroy(&attr_);
    }

    // The caller's own actions on the standard streams go first.
    posix_spawn_file_actions_t* actions() { return &actions_; }

    // Closes every descriptor from 3 up in the child, after the caller's
    // actions; then the spawn's arguments.
    posix_spawn_file_actions_t* file_actions() {
        if (!closed_) {
            posix_spawn_file_actions_addclosefrom_np(&actions_, 3);
            closed_ = true;
        }
        return &actions_;
    }
    const posix_spawnattr_t* attributes() const { return &attr_; }

private:
    posix_spawn_file_actions_t actions_;
    posix_spawnattr_t attr_;
    bool closed_ = false;
};

// For a child made with fork() before its exec: the same state, set in the
// child itself (only async-signal-safe calls).
inline void reset_child_state() {
    sigset_t none;
    sigemptyset(&none);
    for (int sig = 1; sig < NSIG; ++sig) {
        struct sigaction dfl {};
        dfl.sa_handler = SIG_DFL;
        ::sigaction(sig, &dfl, nullptr);  // fails harmlessly for SIGKILL, SIGSTOP and reserved ones
    }
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::close_range(3, ~0U, 0);
}

}  // namespace quillo_tauri::platform
