// A child process that keeps writing until it is killed: the crash tests fork
// it, let it run for a while and SIGKILL it in the middle of some write, then
// check what the database or the folder holds.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "core/db/duckdb.h"

namespace quillo_test {

struct KilledChild {
    bool started = false;  // the child reached its first write
    int status = 0;        // as waitpid reports it
};

// Forks a child that calls `step(to_b)` with to_b alternating true, false,
// ... until it is killed; the parent waits for the first step to begin,
// sleeps `delay`, kills the child with SIGKILL and reaps it. A child whose
// `prepare` or step fails exits on its own (status 2 or 3), which the caller
// sees in `status`.
inline KilledChild kill_while_running(std::chrono::microseconds delay, const std::function<bool()>& prepare,
                                      const std::function<bool(bool to_b)>& step) {
    KilledChild out;
    int fds[2];
    if (pipe(fds) != 0) return out;
    const pid_t pid = fork();
    if (pid < 0) return out;
    if (pid == 0) {
        close(fds[0]);
        alarm(120);  // never outlive a parent that failed to kill us
        if (!prepare()) _exit(2);
        // Swap between two versions until killed, so the kill lands inside
        // some step whatever the delay.
        bool signalled = false;
        for (bool to_b = true;; to_b = !to_b) {
            if (!signalled) {
                char x = 'x';
                if (::write(fds[1], &x, 1) != 1) _exit(4);
                signalled = true;
            }
            if (!step(to_b)) _exit(3);
        }
    }
    close(fds[1]);
    char x = 0;
    out.started = read(fds[0], &x, 1) == 1;
    close(fds[0]);
    usleep(static_cast<useconds_t>(delay.count()));
    kill(pid, SIGKILL);
    waitpid(pid, &out.status, 0);
    return out;
}

// The same for a child that opens the database at `path` and calls
// `write(conn, to_b)` until it is killed.
inline KilledChild kill_while_writing(const std::string& path, std::chrono::microseconds delay,
                                      const std::function<bool(quillo_core::db::Connection&, bool to_b)>& write) {
    std::optional<quillo_core::db::Database> db;
    std::optional<quillo_core::db::Connection> conn;
    return kill_while_running(
            delay,
            [&] {
                auto d = quillo_core::db::Database::open(path);
                if (!d) return false;
                db.emplace(std::move(*d));
                auto c = quillo_core::db::Connection::open(*db);
                if (!c) return false;
                conn.emplace(std::move(*c));
                return true;
            },
            [&](bool to_b) { return write(*conn, to_b); });
}

}  // namespace quillo_test
