/*
 * Builds the short texts that reports and tickets share. The macOS version comes from a child
 * process whose output is read through a pipe, made valid UTF-8 and trimmed; a failed start or
 * blank output becomes an absent value, and the footer then has no macOS line. Nothing is cached,
 * so each os_version call runs the command again. The cleaners step through UTF-8 one whole
 * sequence at a time, so neither dropping a control nor cutting to a length splits a character.
 */
#include "core/diagnostics/report_body.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "core/text/text.h"

#ifndef QUILLO_VERSION
#error "QUILLO_VERSION must name the application's version"
#endif

extern char** environ;

namespace quillo_core::diagnostics {

namespace tx = quillo_core::taxonomy;

namespace {

// An absent kind matches neither test, so such a report is treated as a bug report.
bool kind_is(const std::optional<std::string>& kind, std::string_view want) {
    if (!kind) return false;
    return tx::iequals_ascii(tx::trim_unicode(*kind), want);
}

// Standard output of a program found on PATH, or none when it cannot be
// started. The exit status does not matter to the caller.
std::optional<std::string> command_output(const char* program, const char* arg) {
    int fds[2];
    // Close-on-exec keeps both pipe ends out of the child; the copy that adddup2 makes on
    // descriptor 1 does not carry the flag and stays open there.
    if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    char* argv[] = {const_cast<char*>(program), const_cast<char*>(arg), nullptr};
    pid_t pid = 0;
    const int rc = ::posix_spawnp(&pid, program, &fa, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(fds[1]);
    if (rc != 0) {
        ::close(fds[0]);
        return std::nullopt;
    }
    std::string out;
    char buf[4096];
    // A read returns 0 once every write end is closed, so the parent's own copy has to be closed
    // before this loop or it would wait for ever. A read error other than EINTR ends the loop too,
    // and what was read so far is returned.
    for (;;) {
        const ssize_t n = ::read(fds[0], buf, sizeof buf);
        if (n > 0) out.append(buf, static_cast<std::size_t>(n));
        else if (n < 0 && errno == EINTR) continue;
        else break;
    }
    ::close(fds[0]);
    int status = 0;
    // Reaps the child so that it does not stay behind as a zombie; a signal merely restarts the
    // wait.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return out;
}

// Length of the UTF-8 sequence starting with `b` (1 for an ill-formed byte).
std::size_t seq_len(unsigned char b) {
    if (b < 0x80) return 1;
    if ((b & 0xE0) == 0xC0) return 2;
    if ((b & 0xF0) == 0xE0) return 3;
    if ((b & 0xF8) == 0xF0) return 4;
    return 1;
}

}  // namespace

std::string_view app_version() { return QUILLO_VERSION; }

bool is_template_kind(const std::optional<std::string>& kind) { return kind_is(kind, "template"); }

bool is_suggestion_kind(const std::optional<std::string>& kind) { return kind_is(kind, "suggestion"); }

std::optional<std::string> os_version() {
    auto out = command_output("sw_vers", "-productVersion");
    if (!out) return std::nullopt;
    std::string text(tx::trim_unicode(tx::utf8_lossy(*out)));
    if (text.empty()) return std::nullopt;
    return text;
}

std::string os_version_for_report() {
    if (auto v = os_version()) return "macOS " + *v;
    return "macos";
}

std::string report_description_base(std::string_view description, const std::optional<std::string>& macos_version) {
    std::string out;
    if (!description.empty()) {
        out += description;
        out += "\n\n";
    }
    out += "— Quillo ";
    out += app_version();
    if (macos_version) {
        out += "\n · macOS ";
        out += *macos_version;
    }
    return out;
}

std::string without_controls(std::string_view text, std::size_t max_chars) {
    const std::string clean = tx::utf8_lossy(text);
    std::string kept;
    std::size_t chars = 0;
    // Dropped controls do not count towards the limit: "a", tab, "b" with max_chars 2 gives "ab".
    for (std::size_t i = 0; i < clean.size() && chars < max_chars;) {
        const auto b = static_cast<unsigned char>(clean[i]);
        // The clamp keeps a sequence inside the string, so n == 2 below also guarantees that
        // clean[i + 1] exists.
        const std::size_t n = std::min(seq_len(b), clean.size() - i);
        // U+0000–U+001F and U+007F, and the C1 controls U+0080–U+009F
        // (C2 80 to C2 9F in UTF-8).
        const bool control = b < 0x20 || b == 0x7F ||
                             (n == 2 && b == 0xC2 && static_cast<unsigned char>(clean[i + 1]) <= 0x9F);
        if (!control) {
            kept.append(clean, i, n);
            ++chars;
        }
        i += n;
    }
    return kept;
}

// Line breaks and tabs are controls and vanish without leaving a space. Trimming follows the cut,
// so "ab cd" cut to 3 gives "ab".
std::string one_line(std::string_view text, std::size_t max_chars) {
    return std::string(tx::trim_unicode(without_controls(text, max_chars)));
}

}  // namespace quillo_core::diagnostics
