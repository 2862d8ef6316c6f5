#include "app/platform/guard_dialogs.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include <fmt/format.h>

#include "app/platform/launcher.h"
#include "core/support/applog.h"

extern char** environ;

namespace quillo_tauri::platform {

namespace {

bool has_display() {
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
        const char* v = std::getenv(name);
        if (v != nullptr && *v != '\0') return true;
    }
    return false;
}

struct Ran {
    int exit_code = -1;  // -1: did not start or ended by a signal
    std::string out;
};

// Starts the program from its argument vector, reads its standard output
// and waits for it.
Ran run_capture(const std::vector<std::string>& args) {
    Ran ran;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return ran;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(fds[1]);
    if (rc != 0) {
        ::close(fds[0]);
        return ran;
    }
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(fds[0], buf, sizeof buf);
        if (n > 0) ran.out.append(buf, static_cast<std::size_t>(n));
        else if (n < 0 && errno == EINTR) continue;
        else break;
    }
    ::close(fds[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status)) ran.exit_code = WEXITSTATUS(status);
    return ran;
}

class ZenityGuardDialogs final : public GuardDialogs {
public:
    explicit ZenityGuardDialogs(std::string zenity) : zenity_(std::move(zenity)) {}

    bool ask_choice(std::string_view title, std::string_view message, std::string_view report_label,
                    std::string_view quit_label) override {
        return run_capture(zenity_choice_command(zenity_, title, message, report_label, quit_label)).exit_code == 0;
    }
    std::optional<std::string> ask_text(std::string_view title, std::string_view prompt) override {
        Ran r = run_capture(zenity_entry_command(zenity_, title, prompt));
        if (r.exit_code != 0) return std::nullopt;
        if (r.out.ends_with('\n')) r.out.pop_back();
        return std::move(r.out);
    }
    void tell(std::string_view title, std::string_view message) override {
        run_capture({zenity_, "--info", "--no-markup", "--title", std::string(title), "--text", std::string(message)});
    }

private:
    std::string zenity_;
};

// No display: nothing can be asked, so every question is cancelled.
class HeadlessGuardDialogs final : public GuardDialogs {
public:
    bool ask_choice(std::string_view, std::string_view, std::string_view, std::string_view) override { return false; }
    std::optional<std::string> ask_text(std::string_view, std::string_view) override { return std::nullopt; }
    void tell(std::string_view title, std::string_view message) override {
        quillo_core::applog::write_stderr(fmt::format("[quillo] {}: {}\n", title, message));
    }
};

}  // namespace

std::vector<std::string> zenity_choice_command(const std::string& zenity, std::string_view title,
                                               std::string_view message, std::string_view report_label,
                                               std::string_view quit_label) {
    return {zenity,         "--question",         "--no-markup",  "--title",
            std::string(title), "--text",         std::string(message), "--ok-label",
            std::string(report_label), "--cancel-label", std::string(quit_label)};
}

std::vector<std::string> zenity_entry_command(const std::string& zenity, std::string_view title,
                                              std::string_view prompt) {
    return {zenity, "--entry", "--title", std::string(title), "--text", std::string(prompt)};
}

std::unique_ptr<GuardDialogs> make_guard_dialogs() {
    if (has_display())
        if (auto zenity = find_program("zenity")) return std::make_unique<ZenityGuardDialogs>(zenity->string());
    return std::make_unique<HeadlessGuardDialogs>();
}

void ScriptedGuardDialogs::script_choice(bool report) {
    std::lock_guard lock(mu_);
    choices_.push_back(report);
}

void ScriptedGuardDialogs::script_text(std::optional<std::string> text) {
    std::lock_guard lock(mu_);
    texts_.push_back(std::move(text));
}

bool ScriptedGuardDialogs::ask_choice(std::string_view title, std::string_view message, std::string_view,
                                      std::string_view) {
    std::lock_guard lock(mu_);
    asked_.push_back({"choice", std::string(title), std::string(message)});
    if (choices_.empty()) return false;
    const bool report = choices_.front();
    choices_.pop_front();
    return report;
}

std::optional<std::string> ScriptedGuardDialogs::ask_text(std::string_view title, std::string_view prompt) {
    std::lock_guard lock(mu_);
    asked_.push_back({"text", std::string(title), std::string(prompt)});
    if (texts_.empty()) return std::nullopt;
    auto text = std::move(texts_.front());
    texts_.pop_front();
    return text;
}

void ScriptedGuardDialogs::tell(std::string_view title, std::string_view message) {
    std::lock_guard lock(mu_);
    asked_.push_back({"tell", std::string(title), std::string(message)});
}

std::vector<ScriptedGuardDialogs::Asked> ScriptedGuardDialogs::asked() const {
    std::lock_guard lock(mu_);
    return asked_;
}

}  // namespace quillo_tauri::platform
