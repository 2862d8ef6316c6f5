// The warmer in the running program: its own named thread, none when the
// index is switched off.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "app/quillo_process.h"
#include "support/test_support.h"

namespace {

// Linux gives a thread's name in /proc/<pid>/task/<tid>/comm and cuts it to 15 characters.
// "home-idx-warmer" is exactly 15; a longer name would not match. A task directory that cannot be
// opened gives false.
bool has_thread(pid_t pid, const std::string& name) {
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator(fmt::format("/proc/{}/task", pid), ec)) {
        std::ifstream comm(task.path() / "comm");
        std::string line;
        if (std::getline(comm, line) && line == name) return true;
    }
    return false;
}

TEST(WarmerProcess, RunsAsItsOwnThreadUnlessTheIndexIsSwitchedOff) {
    for (const bool off : {false, true}) {
        SCOPED_TRACE(off ? "switched off" : "on");
        quillo_test::TempDir home;
        std::vector<std::string> env;
        if (off) env.push_back("QUILLO_HOME_INDEX=0");
        quillo_test::Proc proc = quillo_test::start_quillo(home.path(), "warmer", {}, env);
        ASSERT_TRUE(quillo_test::wait_for_text(proc.err, "listening on", std::chrono::seconds(120)))
            << quillo_test::slurp(proc.err);
        bool seen = false;
        // Up to 40 looks 50 ms apart, about two seconds. The thread may start after the listening
        // line, and when switched off the full wait shows that it stays away.
        for (int k = 0; k < 40 && !seen; ++k) {
            seen = has_thread(proc.pid, "home-idx-warmer");
            if (!seen) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        EXPECT_EQ(seen, !off);
        kill(proc.pid, SIGTERM);
        // The process must be gone before its home directory leaves scope.
        quillo_test::wait_exit(proc.pid);
    }
}

}  // namespace
