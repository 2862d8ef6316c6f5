/*
 * Writes timestamped lines to a log file and to standard error, and turns Unix times into UTC
 * text. One mutex covers the size check, the rotation and the append, so the helpers ending in
 * `_locked` expect their caller to hold it. Exceptions raised while logging to a file stop at the
 * public functions and do not reach the code that logs. The performance logs take their directory
 * from log_path, so without a log directory none of the paths exists.
 */
#include "core/support/applog.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <span>

#include <fmt/format.h>

#include "core/support/config.h"

namespace quillo_core::applog {

namespace fs = std::filesystem;

namespace {

// A function-local static is created on first use, so a line logged during static initialization
// finds the mutex ready.
std::mutex& log_mutex() {
    static std::mutex mu;
    return mu;
}

// Adds to the whole file name: `quillo.log` with 2 gives `quillo.log.2`.
fs::path generation(const fs::path& file, int n) {
    fs::path p = file;
    p += fmt::format(".{}", n);
    return p;
}

// Shifts the older generations up by one (the oldest falls off), then moves
// the file itself to ".1": a burst of lines rotates away several files'
// worth of history before the earliest of it is lost.
void rotate_locked(const fs::path& file) {
    std::error_code ec;
    fs::remove(generation(file, kRotatedKept), ec);
    // Oldest first, so that each rename lands on a free name. With three kept, `.3` is removed,
    // `.2` becomes `.3`, `.1` becomes `.2`, then the file becomes `.1`; the other direction would
    // overwrite history.
    for (int n = kRotatedKept - 1; n >= 1; --n) {
        fs::path from = generation(file, n);
        if (fs::exists(from, ec)) fs::rename(from, generation(file, n + 1), ec);
    }
    fs::rename(file, generation(file, 1), ec);
}

void append_locked(const fs::path& file, std::string_view line, bool rotate, bool sync = true) {
    std::error_code ec;
    fs::create_directories(file.parent_path(), ec);
    if (rotate) {
        // A file that does not exist yet sets `ec`, which skips the rotation.
        auto size = fs::file_size(file, ec);
        if (!ec && size > kRotateAbove) rotate_locked(file);
    }
    std::FILE* f = std::fopen(file.c_str(), "abe");
    if (!f) return;
    std::fwrite(line.data(), 1, line.size(), f);
    std::fflush(f);
    // The flush has to come first, because fsync covers only what has already left the stdio
    // buffer.
    if (sync) ::fsync(::fileno(f));
    std::fclose(f);
}

void write_file_line(std::string_view msg) {
    auto path = log_path();
    if (!path) return;
    std::string line = fmt::format("{} [quillo] {}\n", utc_timestamp(), msg);
    std::lock_guard lock(log_mutex());
    append_locked(*path, line, true);
}

// Appends many lines with one flush to disk per file written: a burst of
// lines (an action per parked row, say) costs one fsync, not one each. The
// rotation rule is the single line's, checked before every line.
void write_file_lines(std::span<const std::string> msgs) {
    if (msgs.empty()) return;
    auto path = log_path();
    if (!path) return;
    const std::string stamp = utc_timestamp();
    std::lock_guard lock(log_mutex());
    std::error_code ec;
    fs::create_directories(path->parent_path(), ec);
    std::uintmax_t size = fs::file_size(*path, ec);
    if (ec) size = 0;
    std::FILE* f = nullptr;
    auto close = [&] {
        if (!f) return;
        std::fflush(f);
        ::fsync(::fileno(f));
        std::fclose(f);
        f = nullptr;
    };
    for (const std::string& msg : msgs) {
        // The size is counted in memory because lines still in the stdio buffer would be missing
        // from the size on disk.
        if (size > kRotateAbove) {
            // Closing comes before the rename: an open handle follows the renamed file, and later
            // lines would land in `.1`.
            close();
            rotate_locked(*path);
            size = 0;
        }
        if (!f) f = std::fopen(path->c_str(), "abe");
        // If opening fails, this line and the rest of the batch are dropped.
        if (!f) return;
        const std::string line = fmt::format("{} [quillo] {}\n", stamp, msg);
        std::fwrite(line.data(), 1, line.size(), f);
        size += line.size();
    }
    close();
}

}  // namespace

std::string utc_timestamp_at(std::int64_t unix_secs) {
    // Times before 1970 are clamped: -5 gives `1970-01-01T00:00:00Z`.
    if (unix_secs < 0) unix_secs = 0;
    std::time_t t = static_cast<std::time_t>(unix_secs);
    std::tm tm{};
    ::gmtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return buf;
}

std::string utc_timestamp() {
    auto now = std::chrono::system_clock::now();
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
    return utc_timestamp_at(secs);
}

std::optional<fs::path> log_path() {
    auto dir = config::log_dir();
    if (!dir) return std::nullopt;
    return *dir / "quillo.log";
}

std::optional<fs::path> perf_log_path() {
    auto p = log_path();
    if (!p) return std::nullopt;
    return p->parent_path() / "quillo-perf.log";
}

std::optional<fs::path> scan_perf_log_path() {
    auto p = log_path();
    if (!p) return std::nullopt;
    return p->parent_path() / "quillo-scan-perf.log";
}

void append_line(const fs::path& file, std::string_view line, bool rotate, bool sync) {
    try {
        std::lock_guard lock(log_mutex());
        append_locked(file, line, rotate, sync);
    } catch (...) {
    }
}

void write_stderr(std::string_view text) {
    // One write call keeps concurrent lines whole.
    const char* p = text.data();
    std::size_t left = text.size();
    // A write may take only part of the text, so the loop goes on from the first unwritten byte.
    while (left > 0) {
        ssize_t n = ::write(STDERR_FILENO, p, left);
        if (n <= 0) return;
        p += n;
        left -= static_cast<std::size_t>(n);
    }
}

void durable(std::string_view msg) {
    try {
        // Standard error comes first, so the message goes there even when there is no log path.
        write_stderr(fmt::format("[quillo] {}\n", msg));
        write_file_line(msg);
    } catch (...) {
    }
}

void durable_only(std::string_view msg) {
    try {
        write_file_line(msg);
    } catch (...) {
    }
}

void durable_only_lines(std::span<const std::string> msgs) {
    try {
        write_file_lines(msgs);
    } catch (...) {
    }
}

}  // namespace quillo_core::applog
