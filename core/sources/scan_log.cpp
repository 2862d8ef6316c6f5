/*
 * Writes a message to stderr and, when a log path is available, as one time-stamped line to that
 * file; debug_quoted escapes text so that it fits on a single line.
 */
#include "core/sources/scan_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>

#include <fmt/format.h>

#include "core/support/applog.h"

namespace quillo_core {

void scan_log(std::string_view message) {
    fmt::print(stderr, "[quillo] {}\n", message);
    auto path = applog::scan_perf_log_path();
    if (!path) return;
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
    std::string line = fmt::format("{} {}\n", secs < 0 ? 0 : secs, message);
    // One open per line and one append-mode write, so lines from many
    // workers stay whole and no handle outlives the call.
    int fd = ::open(path->c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    // A log file that cannot be opened costs only this copy, as stderr already has the message.
    if (fd < 0) return;
    (void)!::write(fd, line.data(), line.size());
    ::close(fd);
}

std::string debug_quoted(std::string_view s) {
    std::string out = "\"";
    for (char ch : s) {
        // Unsigned, because bytes from 0x80 up would be negative in a signed char and pass the
        // test for values below 0x20.
        const auto c = static_cast<unsigned char>(ch);
        switch (ch) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20 || c == 0x7f)
                    out += fmt::format("\\u{{{:x}}}", c);
                else
                    out += ch;
        }
    }
    out += '"';
    return out;
}

}  // namespace quillo_core
