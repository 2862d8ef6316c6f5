// The data folder at start-up, through the running program: a configured
// folder that is missing (an unplugged drive) stops the program, which
// offers the report (no display here, so the offer is declined) and never
// creates an empty library in its place.
#include <sys/wait.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "app/quillo_process.h"
#include "support/test_support.h"

namespace fs = std::filesystem;

namespace {

// The exit status, or -1 when the program is still running after a minute
// (it then started a library after all) and had to be killed.
int exit_within_a_minute(pid_t pid) {
    for (int i = 0; i < 600; ++i) {
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    kill(pid, SIGKILL);
    quillo_test::wait_exit(pid);
    return -1;
}

void write_config(const fs::path& home, const fs::path& data_dir) {
    std::ofstream(home / ".quillo-config.json") << "{\"data_dir\": \"" << data_dir.string() << "\"}\n";
}

// The harness's override is named empty: an empty QUILLO_DATA_DIR reads as
// unset, so the configured folder decides, as for a user who never sets it.
TEST(StartupDataDir, AMissingConfiguredFolderStopsTheProgramAndIsNotCreated) {
    quillo_test::TempDir tmp;
    const fs::path home = tmp.path();
    const fs::path drive = home / "drive";
    write_config(home, drive / "Quillo");
    auto proc = quillo_test::start_quillo(home, "missing", {}, {"QUILLO_DATA_DIR="});
    EXPECT_EQ(exit_within_a_minute(proc.pid), 1);
    const std::string err = quillo_test::slurp(proc.err);
    EXPECT_NE(err.find("the data folder " + (drive / "Quillo").string() +
                       " configured in ~/.quillo-config.json is missing"),
              std::string::npos)
        << err;
    EXPECT_FALSE(fs::exists(drive)) << "the missing folder was created";
    EXPECT_FALSE(fs::exists(home / ".quillo")) << "a library was started elsewhere";
}

TEST(StartupDataDir, AConfiguredFolderThatExistsHoldsTheLibrary) {
    quillo_test::TempDir tmp;
    const fs::path home = tmp.path();
    const fs::path dir = home / "drive" / "Quillo";
    fs::create_directories(dir);
    write_config(home, dir);
    quillo_test::Program program(home, "present", {"QUILLO_DATA_DIR="});
    ASSERT_TRUE(program.up) << quillo_test::slurp(program.proc.err);
    EXPECT_TRUE(fs::exists(dir / "quillo.duckdb"));
    EXPECT_FALSE(fs::exists(home / "data"));
    EXPECT_EQ(program.stop(), 0);
}

}  // namespace
