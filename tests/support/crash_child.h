// The crash tests' child process: this test binary started again to run a
// single test (the child half of a crash test), with a few environment
// variables telling it what to do. Its standard output comes back through
// a pipe, line by line, so the parent can wait for it to get going and
// learn what it reported done; its error output is discarded. The parent
// then kills it with SIGKILL at some point of its writes and checks what
// the files and the database hold.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <turbojpeg.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quillo_test {

class CrashChild {
public:
    // Runs the test `gtest_filter` of this binary in a child with `env` set.
    CrashChild(const std::string& gtest_filter, const std::vector<std::pair<std::string, std::string>>& env) {
        int fds[2];
        if (::pipe(fds) != 0) throw std::runtime_error("pipe");
        pid_ = ::fork();
        if (pid_ < 0) throw std::runtime_error("fork");
        if (pid_ == 0) {
            ::dup2(fds[1], 1);
            ::close(fds[0]);
            ::close(fds[1]);
            const int null = ::open("/dev/null", O_WRONLY);
            if (null >= 0) ::dup2(null, 2);
            for (const auto& [name, value] : env) ::setenv(name.c_str(), value.c_str(), 1);
            const std::string filter = "--gtest_filter=" + gtest_filter;
            ::execl("/proc/self/exe", "crash-child", filter.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(fds[1]);
        out_ = fds[0];
    }
    CrashChild(const CrashChild&) = delete;
    CrashChild& operator=(const CrashChild&) = delete;
    ~CrashChild() {
        if (pid_ > 0 && status_ < 0) kill();
        if (out_ >= 0) ::close(out_);
    }

    // Reads the child's lines until `done` says enough (given every line
    // read so far); false when the child ended first.
    bool read_until(const std::function<bool(const std::vector<std::string>&)>& done) {
        while (!done(lines_))
            if (!read_some()) return false;
        return true;
    }
    bool wait_for_line(std::string_view line) {
        return read_until([&](const std::vector<std::string>& lines) {
            for (const auto& l : lines)
                if (l == line) return true;
            return false;
        });
    }

    // SIGKILL, reaped; then every line the child wrote before it died is
    // read. Returns the wait status.
    int kill() {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status_, 0);
        while (read_some()) {
        }
        return status_;
    }
    bool killed_by_signal() const { return status_ >= 0 && WIFSIGNALED(status_); }
    const std::vector<std::string>& lines() const { return lines_; }

private:
    bool read_some() {
        char chunk[4096];
        const auto n = ::read(out_, chunk, sizeof chunk);
        if (n <= 0) return false;
        partial_.append(chunk, static_cast<std::size_t>(n));
        for (std::size_t pos; (pos = partial_.find('\n')) != std::string::npos; partial_.erase(0, pos + 1))
            lines_.push_back(partial_.substr(0, pos));
        return true;
    }

    pid_t pid_ = -1;
    int out_ = -1;
    int status_ = -1;
    std::string partial_;
    std::vector<std::string> lines_;
};

// A line for the parent, written at once (the child may die right after).
inline void tell_parent(std::string_view line) {
    std::string s(line);
    s += '\n';
    (void)!::write(1, s.data(), s.size());
}

// The whole file decodes as a JPEG.
inline bool jpeg_decodes(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    const std::vector<unsigned char> b{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    tjhandle tj = tjInitDecompress();
    int w = 0, h = 0, sub = 0, cs = 0;
    bool ok = tjDecompressHeader3(tj, b.data(), static_cast<unsigned long>(b.size()), &w, &h, &sub, &cs) == 0;
    if (ok) {
        std::vector<unsigned char> px(static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * 3);
        ok = tjDecompress2(tj, b.data(), static_cast<unsigned long>(b.size()), px.data(), w, 0, h, TJPF_RGB, 0) == 0;
    }
    tjDestroy(tj);
    return ok;
}

}  // namespace quillo_test
