// Running the built quillo executable from a test: started with its own
// HOME, data folder and port, stderr captured in a file.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/app/http/test_client.h"

namespace quillo_test {

inline std::string slurp(const std::filesystem::path& p) {
    std::ifstream in(p);
    return {std::istreambuf_iterator<char>(in), {}};
}

// One port per test process, away from the default, so parallel runs and a
// real instance on this machine do not collide. It lies below the range the
// kernel hands out for outgoing connections (32768 and up), where any other
// test's client could hold it, and is one that nothing listens on now.
inline int test_port() {
    static const int port = [] {
        const int first = 10000 + static_cast<int>(getpid() % 20000);
        for (int i = 0; i < 2000; ++i) {
            const int candidate = 10000 + (first - 10000 + i * 7919) % 22000;
            const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
            if (fd < 0) return first;
            sockaddr_in addr{};
            addr.sin_family = AF_INET;
            addr.sin_port = htons(static_cast<std::uint16_t>(candidate));
            addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
            ::close(fd);
            if (free) return candidate;
        }
        return first;
    }();
    return port;
}

struct Proc {
    pid_t pid = -1;
    std::filesystem::path err;
};

// Starts quillo with HOME and the data folder inside `home`, stderr to a
// file; `extra_env` lines ("NAME=value") are added to the small environment.
inline Proc start_quillo(const std::filesystem::path& home, const std::string& name,
                         std::vector<std::string> args = {}, std::vector<std::string> extra_env = {}) {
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
    // An extra line naming a variable set above replaces it.
    for (const auto& e : extra_env) {
        const std::string name = e.substr(0, e.find('=') + 1);
        std::erase_if(env_s, [&](const std::string& have) { return have.starts_with(name); });
    }
    env_s.insert(env_s.end(), extra_env.begin(), extra_env.end());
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

inline int wait_exit(pid_t pid) {
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

inline bool wait_for_text(const std::filesystem::path& file, const std::string& text, std::chrono::seconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (slurp(file).find(text) != std::string::npos) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

// The installation's local API token, as the program wrote it under `home`.
inline std::string read_token(const std::filesystem::path& home) {
    std::string token = slurp(home / ".local/share/quillo/local-api-token");
    while (!token.empty() && (token.back() == '\n' || token.back() == '\r')) token.pop_back();
    return token;
}

// A started program, the token of its installation once it listens, and
// its stop (SIGTERM unless told otherwise) when it goes out of scope.
struct Program {
    Proc proc;
    std::string auth;  // the token header
    bool up = false;

    // `extra_env` as for start_quillo.
    Program(const std::filesystem::path& home, const std::string& name, std::vector<std::string> extra_env = {})
        : proc(start_quillo(home, name, {}, std::move(extra_env))) {
        up = wait_for_text(proc.err, "listening on", std::chrono::seconds(120));
        if (up) auth = "X-Quillo-Token: " + read_token(home);
    }
    Client client() const { return Client(static_cast<std::uint16_t>(test_port())); }
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;
    // The program's exit status; 0 when it was stopped already.
    int stop(int sig = SIGTERM) {
        if (proc.pid <= 0) return 0;
        kill(proc.pid, sig);
        const int rc = wait_exit(proc.pid);
        proc.pid = -1;
        return rc;
    }
    ~Program() { stop(); }
};

}  // namespace quillo_test

