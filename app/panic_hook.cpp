/*
 * Leaves a PANIC line when the process dies. Installing the hook copies the log path into a fixed
 * buffer, then registers a terminate handler and one handler for the fatal signals. An uncaught
 * exception is described and logged by the terminate handler, which then aborts; a signal is
 * written with plain system calls and raised again for its default action.
 */
#include "app/panic_hook.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <exception>
#include <typeinfo>

#include <fmt/format.h>

#include "core/support/applog.h"

namespace quillo_tauri {

namespace {

// Filled at install, so the signal handler needs no allocation to find the log; while empty, the
// line goes to standard error only.
char g_log_path[4096];

// Async-signal-safe append of "<UTC timestamp> [quillo] <msg>\n".
void write_signal_line(const char* msg) {
    char ts[32] = "1970-01-01T00:00:00Z";
    struct timespec now;
    if (clock_gettime(CLOCK_REALTIME, &now) == 0) {
        // Civil date from days since the epoch, without gmtime (not signal safe).
        long long secs = now.tv_sec;
        long long days = secs / 86400, rem = secs % 86400;
        // Counts years from 1 March, which puts the leap day last. Day 0 gives z 719468, era 4,
        // doe 135080, yoe 369, doy 306 and mp 10: day 1, month 1 of 1969, and the step for January
        // and February makes it 1970.
        long long z = days + 719468, era = z / 146097, doe = z - era * 146097;
        long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
        long long y = yoe + era * 400, doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
        long long mp = (5 * doy + 2) / 153, d = doy - (153 * mp + 2) / 5 + 1;
        long long m = mp < 10 ? mp + 3 : mp - 9;
        if (m <= 2) ++y;
        int vals[6] = {(int)y, (int)m, (int)d, (int)(rem / 3600), (int)(rem / 60 % 60), (int)(rem % 60)};
        char* p = ts;
        // Fills digits from the right and pads with zeros, so put(7, 2) writes "07", then moves
        // `p` past them.
        auto put = [&](int v, int width) {
            for (int i = width - 1; i >= 0; --i) {
                p[i] = static_cast<char>('0' + v % 10);
                v /= 10;
            }
            p += width;
        };
        put(vals[0], 4); *p++ = '-'; put(vals[1], 2); *p++ = '-'; put(vals[2], 2); *p++ = 'T';
        put(vals[3], 2); *p++ = ':'; put(vals[4], 2); *p++ = ':'; put(vals[5], 2); *p++ = 'Z'; *p = 0;
    }
    const char* parts[] = {ts, " [quillo] ", msg, "\n"};
    if (g_log_path[0]) {
        int fd = ::open(g_log_path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
        if (fd >= 0) {
            for (const char* s : parts) (void)!::write(fd, s, std::strlen(s));
            ::fsync(fd);
            ::close(fd);
        }
    }
    const char* echo[] = {"[quillo] ", msg, "\n"};
    for (const char* s : echo) (void)!::write(STDERR_FILENO, s, std::strlen(s));
}

void on_fatal_signal(int sig) {
    const char* name = "unknown signal";
    switch (sig) {
    case SIGSEGV: name = "PANIC at signal SIGSEGV: invalid memory access"; break;
    case SIGBUS: name = "PANIC at signal SIGBUS: bus error"; break;
    case SIGFPE: name = "PANIC at signal SIGFPE: arithmetic error"; break;
    case SIGILL: name = "PANIC at signal SIGILL: illegal instruction"; break;
    case SIGABRT: name = "PANIC at signal SIGABRT: abort"; break;
    default: name = "PANIC at signal: fatal signal"; break;
    }
    // Comes before the raise, which ends the process. The signal stays blocked while its handler
    // runs, so the raised one arrives on return.
    write_signal_line(name);
    // Let the default action run (core dump, exit status) once.
    ::signal(sig, SIG_DFL);
    ::raise(sig);
}

[[noreturn]] void on_terminate() {
    std::string line = panic_line_for_current_exception();
    quillo_core::applog::durable(line);
    // The abort below would log a second PANIC line through the signal hook.
    ::signal(SIGABRT, SIG_DFL);
    std::abort();
}

}  // namespace

// Rethrows the current exception because an exception_ptr does not expose its type or message
// directly.
std::string panic_line_for_current_exception() {
    std::exception_ptr ep = std::current_exception();
    if (!ep) return "PANIC at std::terminate: terminate called without an active exception";
    try {
        std::rethrow_exception(ep);
    } catch (const std::exception& e) {
        return fmt::format("PANIC at uncaught exception ({}): {}", typeid(e).name(), e.what());
    } catch (...) {
        return "PANIC at uncaught exception: unknown exception type";
    }
}

void install_panic_hook() {
    if (auto p = quillo_core::applog::log_path()) {
        std::error_code ec;
        std::filesystem::create_directories(p->parent_path(), ec);
        std::string s = p->string();
        // A path of up to 4095 bytes fits with its terminator; a longer one is left out whole, not
        // cut.
        if (s.size() < sizeof g_log_path) std::memcpy(g_log_path, s.c_str(), s.size() + 1);
    }
    std::set_terminate(on_terminate);
    struct sigaction sa {};
    sa.sa_handler = on_fatal_signal;
    sigemptyset(&sa.sa_mask);
    // Restores the default action on entry, so the same signal does not enter the handler twice.
    sa.sa_flags = SA_RESETHAND;
    for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) ::sigaction(sig, &sa, nullptr);
}

}  // namespace quillo_tauri
