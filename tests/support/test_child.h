// This test binary run again as a child process, for the crash tests: the
// child runs one test (the writer), the parent kills it with SIGKILL in the
// middle of its work and checks what the database or the files hold.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace quillo_test {

struct TestChild {
    pid_t pid = -1;
    int out = -1;  // the child's standard output
};

// Runs only the test `filter` in a child, with the variables `env` set; its
// standard error goes to /dev/null.
inline TestChild spawn_test_child(const char* filter, const std::vector<std::pair<std::string, std::string>>& env) {
    int fds[2];
    if (::pipe(fds) != 0) throw std::runtime_error("pipe");
    const std::string arg = std::string("--gtest_filter=") + filter;
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(fds[1], 1);
        ::close(fds[0]);
        ::close(fds[1]);
        const int null = ::open("/dev/null", O_WRONLY);
        if (null >= 0) ::dup2(null, 2);
        for (const auto& [name, value] : env) ::setenv(name.c_str(), value.c_str(), 1);
        ::execl("/proc/self/exe", "crash-test-child", arg.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(fds[1]);
    return {pid, fds[0]};
}

// Reads the child's output until it has written "ready" on a line of its
// own; false when it ended first.
inline bool wait_child_ready(int fd) {
    std::string buf;
    char chunk[64];
    while (buf.find("ready\n") == std::string::npos) {
        const auto n = ::read(fd, chunk, sizeof chunk);
        if (n <= 0) return false;
        buf.append(chunk, static_cast<std::size_t>(n));
    }
    return true;
}

}  // namespace quillo_test
