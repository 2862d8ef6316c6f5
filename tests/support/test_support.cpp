/*
 * Gives tests scratch folders, temporary environment changes, fixture checks and a way to run a
 * program for its output. IsolatedHome combines the first two, and each environment change also
 * resets the configuration. The fixture helpers read the environment at every call, so their
 * answers follow such changes.
 */
#include "support/test_support.h"

#include <cstdlib>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <random>
#include <string_view>

#include <fmt/format.h>

#include "core/support/config.h"

extern char** environ;

namespace quillo_test {

namespace fs = std::filesystem;

TempDir::TempDir() {
    std::random_device rd;
    for (int i = 0; i < 100; ++i) {
        fs::path p = fs::temp_directory_path() / fmt::format("quillo-test-{:x}", rd());
        std::error_code ec;
        // An existing folder yields false, so a name clash leads to another random name and no
        // folder is shared.
        if (fs::create_directory(p, ec)) {
            path_ = p;
            return;
        }
    }
    std::abort();
}

TempDir::~TempDir() {
    std::error_code ec;
    // The error_code form keeps a failed removal from throwing out of the destructor.
    fs::remove_all(path_, ec);
}

ScopedEnv::ScopedEnv(std::string name, const char* value) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) {
        had_ = true;
        // Copied before setenv, which may invalidate the pointer; had_ tells an empty old value
        // from an unset one.
        old_ = old;
    }
    if (value) ::setenv(name_.c_str(), value, 1);
    else ::unsetenv(name_.c_str());
    quillo_core::config::reset_for_tests();
}

ScopedEnv::~ScopedEnv() {
    if (had_) ::setenv(name_.c_str(), old_.c_str(), 1);
    else ::unsetenv(name_.c_str());
    quillo_core::config::reset_for_tests();
}

// Members are built in declaration order, so dir_ exists before HOME takes its path; in reverse,
// the variables are restored before the folder goes.
IsolatedHome::IsolatedHome()
    : home_("HOME", dir_.path().c_str()),
      data_("XDG_DATA_HOME", nullptr),
      state_("XDG_STATE_HOME", nullptr),
      quillo_data_("QUILLO_DATA_DIR", nullptr) {}

fs::path fixtures_dir() {
    if (const char* d = std::getenv("QUILLO_FIXTURES"); d && *d) return d;
    const char* home = std::getenv("HOME");
    return fs::path(home ? home : "/") / ".cache" / "quillo-fixtures";
}

bool fixtures_required() {
    // One variable is enough: CI=false with QUILLO_REQUIRE_FIXTURES=1 still gives true.
    for (const char* v : {"CI", "QUILLO_REQUIRE_FIXTURES"})
        if (const char* s = std::getenv(v); s && *s && std::string_view(s) != "0" && std::string_view(s) != "false")
            return true;
    return false;
}

std::optional<std::string> missing_fixture(const std::vector<fs::path>& needed, std::string_view how) {
    for (const auto& p : needed) {
        std::error_code ec;
        // A path that cannot be examined counts as missing too.
        if (!fs::exists(p, ec)) return "missing " + p.string() + ": " + std::string(how);
    }
    return std::nullopt;
}

std::optional<std::string> command_output(std::vector<std::string> args) {
    if (args.empty()) return std::nullopt;
    int fds[2];
    if (::pipe(fds) != 0) return std::nullopt;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    posix_spawn_file_actions_addclose(&fa, fds[0]);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int rc = ::posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(fds[1]);
    std::string out;
    char buf[4096];
    // Reads to the end before waiting, since a child with more output than the pipe holds would
    // otherwise block forever. The end arrives only because the parent closed its own write side.
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
    ::close(fds[0]);
    if (rc != 0) return std::nullopt;
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
    return out;
}

}  // namespace quillo_test
