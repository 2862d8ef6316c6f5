#include "app/platform/save_panel.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "app/platform/launcher.h"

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

class ZenitySavePanel final : public SavePanel {
public:
    explicit ZenitySavePanel(std::string zenity) : zenity_(std::move(zenity)) {}

    std::optional<std::filesystem::path> choose(std::string_view suggested_name, const SaveFilter& filter) override {
        const auto args = zenity_save_command(zenity_, suggested_name, filter);
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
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
            return std::nullopt;
        }
        std::string out;
        char buf[4096];
        for (;;) {
            const ssize_t n = ::read(fds[0], buf, sizeof buf);
            if (n > 0) out.append(buf, static_cast<std::size_t>(n));
            else if (n < 0 && errno == EINTR) continue;
            else break;
        }
        ::close(fds[0]);
        int status = 0;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
        if (out.ends_with('\n')) out.pop_back();
        if (out.empty()) return std::nullopt;
        return std::filesystem::path(out);
    }

private:
    std::string zenity_;
};

class CancelledSavePanel final : public SavePanel {
public:
    std::optional<std::filesystem::path> choose(std::string_view, const SaveFilter&) override { return std::nullopt; }
};

}  // namespace

std::vector<std::string> zenity_save_command(const std::string& zenity, std::string_view suggested_name,
                                             const SaveFilter& filter) {
    std::vector<std::string> args{zenity, "--file-selection", "--save", "--confirm-overwrite",
                                  "--filename=" + std::string(suggested_name)};
    if (!filter.extensions.empty()) {
        std::string f = filter.name + " |";
        for (const auto& e : filter.extensions) f += " *." + e;
        args.push_back("--file-filter=" + f);
    }
    return args;
}

std::shared_ptr<SavePanel> make_save_panel() {
    if (has_display())
        if (auto zenity = find_program("zenity")) return std::make_shared<ZenitySavePanel>(zenity->string());
    return std::make_shared<CancelledSavePanel>();
}

void ScriptedSavePanel::script(std::optional<std::filesystem::path> choice) {
    std::lock_guard lock(mu_);
    answers_.push_back(std::move(choice));
}

std::optional<std::filesystem::path> ScriptedSavePanel::choose(std::string_view suggested_name,
                                                               const SaveFilter& filter) {
    std::lock_guard lock(mu_);
    asked_.push_back({std::string(suggested_name), filter.name, filter.extensions});
    if (answers_.empty()) return std::nullopt;
    auto a = std::move(answers_.front());
    answers_.pop_front();
    return a;
}

std::vector<ScriptedSavePanel::Asked> ScriptedSavePanel::asked() const {
    std::lock_guard lock(mu_);
    return asked_;
}

}  // namespace quillo_tauri::platform
