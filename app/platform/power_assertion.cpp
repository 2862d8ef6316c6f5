#include "app/platform/power_assertion.h"
#include "app/platform/child_spawn.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <cerrno>

#include "app/platform/launcher.h"

namespace quillo_tauri::platform {

namespace {

class StateOnly final : public ActivityToken {};

// The inhibitor child; ending the token ends the child, which drops its
// inhibitor lock.
class InhibitChild final : public ActivityToken {
public:
    explicit InhibitChild(pid_t pid) : pid_(pid) {}
    ~InhibitChild() override {
        // The whole group: systemd-inhibit's own child goes with it.
        ::kill(-pid_, SIGTERM);
        ::kill(pid_, SIGTERM);
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
    }

private:
    pid_t pid_;
};

}  // namespace

std::vector<std::string> inhibit_command(const std::string& systemd_inhibit, std::string_view reason) {
    return {systemd_inhibit, "--what=sleep:idle", "--mode=block", "--who=Quillo",
            "--why=" + std::string(reason), "sleep", "infinity"};
}

std::unique_ptr<ActivityToken> LinuxPowerBackend::begin(std::uint64_t options, std::string_view reason) {
    if ((options & kIdleSystemSleepDisabled) == 0) return std::make_unique<StateOnly>();
    auto program = find_program("systemd-inhibit");
    if (!program) return std::make_unique<StateOnly>();
    const auto args = inhibit_command(program->string(), reason);
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) return nullptr;
    if (pid == 0) {
        // Only async-signal-safe calls here. The inhibitor is told to end
        // with the program, so a crash or the final shutdown (which runs no
        // destructors) never leaves the computer kept awake.
        // The program blocks its quit signals for its signal wait; the
        // mask and ignored signals would pass into the inhibitor, which
        // then could never be ended.
        // None of the program's descriptors either (the database, sockets).
        reset_child_state();
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (::getppid() != parent) ::_exit(127);
        // Its own process group, so ending it reaches its child too.
        ::setpgid(0, 0);
        const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (null >= 0) ::dup2(null, 0);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    return std::make_unique<InhibitChild>(pid);
}

void Assertion::set(bool hold, std::uint64_t options, std::string_view reason) {
    std::lock_guard lk(mu_);
    if (hold && !token_) {
        token_ = backend_->begin(options, reason);
    } else if (!hold && token_) {
        auto token = std::move(token_);
        token.reset();
    }
}

bool Assertion::held() const {
    std::lock_guard lk(mu_);
    return token_ != nullptr;
}

}  // namespace quillo_tauri::platform
