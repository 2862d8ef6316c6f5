// The quillo executable itself: started twice on one data folder, and
// stopped by a quit signal.
#include <signal.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "server/test_client.h"
#include "support/test_support.h"

extern char** environ;

namespace fs = std::filesystem;

namespace {

std::string slurp(const fs::path& p) {
    std::ifstream in(p);
    return {std::istreambuf_iterator<char>(in), {}};
}

// One port per test process, away from the default, so parallel runs and a
// real instance on this machine do not collide.
int test_port() {
    static const int port = 20000 + static_cast<int>(getpid() % 30000);
    return port;
}

struct Proc {
    pid_t pid = -1;
    fs::path err;
};

// Starts quillo with HOME and the data folder inside `home`, stderr to a file.
Proc start(const fs::path& home, const std::string& name, std::vector<std::string> args = {}) {
    Proc p;
    p.err = home / (name + ".stderr");
    std::string exe = std::string(QUILLO_BIN_DIR) + "/quillo";
    std::vector<std::string> argv_s{exe};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_s{"HOME=" + home.string(), "QUILLO_DATA_DIR=" + (home / "data").string(),
                                   "PATH=/usr/bin:/bin", "QUILLO_PORT=" + std::to_string(test_port())};
    std::vector<char*> envp;
    for (auto& e : env_s) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 2, p.err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    EXPECT_EQ(posix_spawn(&p.pid, exe.c_str(), &fa, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&fa);
    return p;
}

int wait_exit(pid_t pid) {
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

bool wait_for_text(const fs::path& file, const std::string& text, std::chrono::seconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (slurp(file).find(text) != std::string::npos) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

TEST(Process, SecondInstanceOnOneDataFolderExitsClearlyAndTheFirstGoesOn) {
    quillo_test::TempDir home;
    Proc first = start(home.path(), "first");
    ASSERT_TRUE(wait_for_text(first.err, "ready", std::chrono::seconds(60))) << slurp(first.err);

    Proc second = start(home.path(), "second");
    EXPECT_EQ(wait_exit(second.pid), 1);
    EXPECT_NE(slurp(second.err).find("already running with the data folder"), std::string::npos)
        << slurp(second.err);

    // The first is unharmed: still running, and it shuts down cleanly.
    EXPECT_EQ(kill(first.pid, 0), 0);
    kill(first.pid, SIGTERM);
    EXPECT_EQ(wait_exit(first.pid), 0);
    std::string log = slurp(first.err);
    EXPECT_NE(log.find("shutdown: sortie immédiate"), std::string::npos) << log;

    // The database it leaves behind opens again.
    Proc third = start(home.path(), "third");
    ASSERT_TRUE(wait_for_text(third.err, "ready", std::chrono::seconds(60))) << slurp(third.err);
    kill(third.pid, SIGTERM);
    EXPECT_EQ(wait_exit(third.pid), 0);
}

TEST(Process, ServesSettingsAndHeartbeatWithTheLocalToken) {
    quillo_test::TempDir home;
    Proc p = start(home.path(), "serve");
    ASSERT_TRUE(wait_for_text(p.err, "listening on", std::chrono::seconds(60))) << slurp(p.err);
    std::string token = slurp(home.path() / ".local/share/quillo/local-api-token");
    while (!token.empty() && (token.back() == '\n' || token.back() == '\r')) token.pop_back();
    ASSERT_GE(token.size(), 32u);
    EXPECT_EQ(fs::status(home.path() / ".local/share/quillo/local-api-token").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);

    quillo_test::Client c(static_cast<std::uint16_t>(test_port()));
    const std::string auth = "X-Quillo-Token: " + token;
    EXPECT_EQ(c.get("/heartbeat").status, 401);
    auto hb = c.get("/heartbeat", {auth});
    EXPECT_EQ(hb.status, 200);
    EXPECT_NE(hb.body.find("\"status\":\"ok\""), std::string::npos) << hb.body;

    // Out-of-range values are clamped before they are stored and mirrored.
    auto post = c.request("POST", "/settings", {auth, "Content-Type: application/json"},
                          R"({"thumbnail_size": 5000, "rtdetr_min_confidence": -1})");
    EXPECT_EQ(post.status, 200) << post.body;
    auto got = c.get("/settings", {auth});
    EXPECT_NE(got.body.find("\"thumbnail_size\":1600"), std::string::npos) << got.body;
    EXPECT_NE(got.body.find("\"rtdetr_min_confidence\":0"), std::string::npos) << got.body;

    kill(p.pid, SIGTERM);
    EXPECT_EQ(wait_exit(p.pid), 0);
}

TEST(Process, PhotosLaunchModesAreRefused) {
    quillo_test::TempDir home;
    for (const char* mode : {"--photokit-helper", "--photokit-probe"}) {
        Proc p = start(home.path(), "mode", {mode});
        EXPECT_EQ(wait_exit(p.pid), 2) << mode;
        EXPECT_NE(slurp(p.err).find("not available on this platform"), std::string::npos);
    }
}

}  // namespace
