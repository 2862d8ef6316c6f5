/*
 * Checks that the start-up lock keeps a second process out until it is released or its holder
 * dies, and that the panic hook logs a dying process. Whatever has to compete for the lock or die
 * runs in a forked child, and the parent judges it by its exit status alone.
 */
#include "app/startup_lock.h"
#include "app/panic_hook.h"

#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "core/support/applog.h"
#include "support/test_support.h"

using namespace std::chrono_literals;
using quillo_tauri::StartupLock;

namespace {

// Runs `fn` in a child process and returns its exit status (or 128+signal).
template <class F>
int in_child(F fn) {
    pid_t pid = fork();
    // _exit ends the child without running the exit handlers and static destructors it inherited
    // from the test process.
    if (pid == 0) _exit(fn());
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST(StartupLock, SecondProcessWaitsThenGivesUpWhileHeld) {
    quillo_test::TempDir dir;
    auto path = dir / "startup.lock";
    auto held = StartupLock::acquire(path, 0ms);
    ASSERT_TRUE(held);
    EXPECT_EQ(in_child([&] {
                  auto second = StartupLock::acquire(path, 200ms);
                  return !second && second.error().code() == "startup_locked" ? 0 : 1;
              }),
              0);
    // The child's attempt with the same 200 ms wait now succeeds, although the parent's lock
    // object is still in scope.
    held->release();
    EXPECT_EQ(in_child([&] { return StartupLock::acquire(path, 200ms) ? 0 : 1; }), 0);
}

TEST(StartupLock, ReleasedWhenTheHolderDies) {
    quillo_test::TempDir dir;
    auto path = dir / "startup.lock";
    // The child takes the lock and is killed without releasing it.
    EXPECT_EQ(in_child([&] {
                  auto l = StartupLock::acquire(path, 0ms);
                  if (!l) return 1;
                  kill(getpid(), SIGKILL);
                  // Reached only if the kill had no effect; the separate code tells that apart
                  // from a failed acquire.
                  return 2;
              }),
              128 + SIGKILL);
    // A wait of 0 ms leaves no time for a late release: the lock has to be free once the dead
    // child has been reaped.
    EXPECT_TRUE(StartupLock::acquire(path, 0ms));
}

std::string read_log() {
    std::ifstream in(*quillo_core::applog::log_path());
    return {std::istreambuf_iterator<char>(in), {}};
}

TEST(PanicHook, UncaughtExceptionAndFatalSignalLeaveAPanicLine) {
    // Set up before the forks, so that the children inherit it and the parent reads the log they
    // wrote.
    quillo_test::IsolatedHome home;
    int st = in_child([] {
        // Installed in the child only, which leaves the test process's own handlers as they were.
        quillo_tauri::install_panic_hook();
        // A thread body that lets an exception escape ends the process.
        std::thread([] { throw std::runtime_error("boom in worker"); }).join();
        return 0;
    });
    EXPECT_EQ(st, 128 + SIGABRT);
    std::string log = read_log();
    EXPECT_NE(log.find("[quillo] PANIC at uncaught exception"), std::string::npos) << log;
    EXPECT_NE(log.find("boom in worker"), std::string::npos);
    // Exactly one PANIC line: the abort must not log a second one.
    EXPECT_EQ(log.find("PANIC", log.find("PANIC") + 1), std::string::npos) << log;

    st = in_child([] {
        quillo_tauri::install_panic_hook();
        raise(SIGSEGV);
        return 0;
    });
    EXPECT_EQ(st, 128 + SIGSEGV);
    log = read_log();
    // The search names the signal because the first child's PANIC line may still be in the same
    // log.
    EXPECT_NE(log.find("Z [quillo] PANIC at signal SIGSEGV"), std::string::npos) << log;
}

}  // namespace
