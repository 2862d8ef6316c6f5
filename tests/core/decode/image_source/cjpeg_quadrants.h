// JPEG files of a camera's size made by libjpeg-turbo's own cjpeg, for tests
// that must not trust our encoder to make what our decoder reads: the
// picture (four flat quadrants) is streamed to cjpeg as a PPM a row at a
// time, so no test holds it whole in memory.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

extern char** environ;

namespace cjpeg_quadrants {

using Rgb = std::array<std::uint8_t, 3>;

// Top left, top right, bottom left, bottom right.
inline constexpr std::array<Rgb, 4> kColours{{{220, 30, 30}, {30, 200, 30}, {30, 30, 220}, {240, 240, 240}}};

// "missing cjpeg: ..." when the tool is not on PATH; none when it is.
inline std::optional<std::string> missing_cjpeg() {
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "/usr/bin:/bin";
    for (std::size_t start = 0; start <= dirs.size();) {
        const std::size_t end = std::min(dirs.find(':', start), dirs.size());
        const std::filesystem::path tool = std::filesystem::path(dirs.substr(start, end - start)) / "cjpeg";
        if (::access(tool.c_str(), X_OK) == 0) return std::nullopt;
        start = end + 1;
    }
    return std::string("missing cjpeg: install libjpeg-turbo-progs (scripts/bootstrap)");
}

// Writes `out` with cjpeg run with `args` over a `w` x `h` picture of the
// four quadrants; false when cjpeg cannot run or fails.
inline bool write(const std::filesystem::path& out, std::uint32_t w, std::uint32_t h,
                  std::vector<std::string> args = {}) {
    int fds[2];
    if (::pipe(fds) != 0) return false;
    std::vector<std::string> argv_s{"cjpeg"};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    argv_s.push_back("-outfile");
    argv_s.push_back(out.string());
    std::vector<char*> argv;
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[0], 0);
    posix_spawn_file_actions_addclose(&fa, fds[1]);
    pid_t pid = 0;
    const int rc = ::posix_spawnp(&pid, "cjpeg", &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(fds[0]);
    if (rc != 0) {
        ::close(fds[1]);
        return false;
    }
    // A cjpeg that stops reading must not kill the test with SIGPIPE.
    struct sigaction ignore {}, old {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &ignore, &old);
    auto put = [&](const std::uint8_t* p, std::size_t n) {
        while (n > 0) {
            const ssize_t k = ::write(fds[1], p, n);
            if (k < 0 && errno == EINTR) continue;
            if (k <= 0) return false;
            p += k;
            n -= static_cast<std::size_t>(k);
        }
        return true;
    };
    const std::string head = "P6\n" + std::to_string(w) + " " + std::to_string(h) + "\n255\n";
    bool ok = put(reinterpret_cast<const std::uint8_t*>(head.data()), head.size());
    std::array<std::vector<std::uint8_t>, 2> rows;
    for (int half = 0; half < 2; ++half) {
        rows[half].reserve(std::size_t{w} * 3);
        for (std::uint32_t x = 0; x < w; ++x) {
            const Rgb& c = kColours[half * 2 + (x >= w / 2 ? 1 : 0)];
            rows[half].insert(rows[half].end(), c.begin(), c.end());
        }
    }
    for (std::uint32_t y = 0; ok && y < h; ++y) {
        const auto& row = rows[y >= h / 2 ? 1 : 0];
        ok = put(row.data(), row.size());
    }
    ::close(fds[1]);
    ::sigaction(SIGPIPE, &old, nullptr);
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid) return false;
    return ok && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The frame header of a JPEG file rewritten to declare `w` x `h`: the stream
// stays the one cjpeg wrote, so the markers (progressive or not) are real,
// while the size is one no scale of the decoder can reach. Empty when the
// file has no frame header.
inline std::vector<std::uint8_t> declaring(std::vector<std::uint8_t> jpeg, std::uint16_t w, std::uint16_t h) {
    // Segment by segment from the one after SOI, up to the first scan.
    for (std::size_t i = 2; i + 8 < jpeg.size() && jpeg[i] == 0xFF && jpeg[i + 1] != 0xDA;) {
        if (jpeg[i + 1] >= 0xC0 && jpeg[i + 1] <= 0xC2) {
            jpeg[i + 5] = static_cast<std::uint8_t>(h >> 8);
            jpeg[i + 6] = static_cast<std::uint8_t>(h);
            jpeg[i + 7] = static_cast<std::uint8_t>(w >> 8);
            jpeg[i + 8] = static_cast<std::uint8_t>(w);
            return jpeg;
        }
        i += 2 + ((std::size_t{jpeg[i + 2]} << 8) | jpeg[i + 3]);
    }
    return {};
}

}  // namespace cjpeg_quadrants
