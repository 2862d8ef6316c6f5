// The program a test update installs as version 2.0.0 in place of the
// running one. Started, it writes its version, its process id and the path
// of its own executable (one per line) to QUILLO_UPDATE_STANDIN_OUT, then
// waits to be stopped.
#include <signal.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>

int main() {
    // A relaunch inherits the blocked quit signals of the program it
    // replaces: take them back so a plain SIGTERM stops this one.
    sigset_t all;
    sigfillset(&all);
    sigprocmask(SIG_UNBLOCK, &all, nullptr);
    // Never outlives its test.
    ::alarm(120);
    const char* out = std::getenv("QUILLO_UPDATE_STANDIN_OUT");
    if (out == nullptr || *out == '\0') return 2;
    char exe[PATH_MAX] = {0};
    const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0) return 3;
    exe[n] = '\0';
    std::FILE* f = std::fopen(out, "w");
    if (f == nullptr) return 4;
    std::fprintf(f, "2.0.0\n%ld\n%s\n", static_cast<long>(::getpid()), exe);
    std::fclose(f);
    for (;;) ::pause();
}
