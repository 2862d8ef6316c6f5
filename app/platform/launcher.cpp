/*
 * Starts desktop helpers for links, files and applications, and provides a recording double for
 * tests. `XdgLauncher` finds the helper on PATH, builds an argument vector and starts it through
 * `spawn`; it then either waits for the exit status or leaves the child to a detached reaper
 * thread. `ouvrir_url_http` and `open_in_vantor` work on the `Launcher` interface, so they run the
 * same way against either class. `RecordingLauncher` starts nothing: a mutex guards its lists and
 * the answers set in advance.
 */
#include "app/platform/launcher.h"
#include "app/platform/child_spawn.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "core/support/applog.h"
#include "core/support/best_effort.h"
#include "core/text/url_http.h"

extern char** environ;

namespace quillo_tauri::platform {

namespace fs = std::filesystem;

namespace {

// A variable that is set but empty counts as unset, so PATH="" falls back to the default folders
// as well.
std::optional<std::string> env(const char* name) {
    const char* v = std::getenv(name);
    if (!v || !*v) return std::nullopt;
    return std::string(v);
}

// Empty pieces are dropped: "/a::/b:" gives "/a" and "/b". For the last piece `colon` is npos, and
// `substr` then takes all that is left.
std::vector<std::string> split_colon(std::string_view text) {
    std::vector<std::string> out;
    for (;;) {
        const auto colon = text.find(':');
        std::string piece(text.substr(0, colon));
        if (!piece.empty()) out.push_back(std::move(piece));
        if (colon == std::string_view::npos) break;
        text.remove_prefix(colon + 1);
    }
    return out;
}

// Starts the command with its standard streams on /dev/null; the pid, or
// the system's error number.
struct Started {
    // Meaningful only when `error` is 0.
    pid_t pid = 0;
    int error = 0;
};
// `args[0]` must be the program's path, since `posix_spawn` does not search PATH. The pointers in
// `argv` refer to the strings of `args`, which outlive the call. The result is an error number
// returned directly, not through errno.
Started spawn(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ChildSpawn child;
    for (int fd : {0, 1, 2})
        posix_spawn_file_actions_addopen(child.actions(), fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
    Started s;
    s.error = ::posix_spawn(&s.pid, argv[0], child.file_actions(), child.attributes(), argv.data(), environ);
    return s;
}

// An ended child stays a zombie until someone waits for it. The thread does only that and drops
// the exit status, so callers never learn how the command ended.
void reap_later(pid_t pid) {
    std::thread([pid] {
        try {
            int status = 0;
            ::waitpid(pid, &status, 0);
        } catch (...) {
            quillo_core::log_caught("launcher: reaper failed");
        }
    }).detach();
}

}  // namespace

std::optional<fs::path> find_program(std::string_view name) {
    if (name.empty() || name.find('/') != std::string_view::npos) return std::nullopt;
    for (const auto& dir : split_colon(env("PATH").value_or("/usr/local/bin:/usr/bin:/bin"))) {
        const fs::path candidate = fs::path(dir) / std::string(name);
        // Relative PATH entries such as "." are skipped, so the result does not depend on the
        // current folder.
        if (candidate.is_absolute() && ::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return std::nullopt;
}

std::optional<fs::path> desktop_entry_for(std::string_view app_id) {
    // An identifier is a reverse-domain name, never a path.
    if (app_id.empty() || app_id.find('/') != std::string_view::npos || app_id.starts_with('.')) return std::nullopt;
    std::vector<fs::path> dirs;
    // The user's folder goes first, so an entry there hides a system one of the same name. With
    // HOME=/home/u and no XDG_DATA_HOME, "a.b" is first looked for at
    // /home/u/.local/share/applications/a.b.desktop.
    if (auto home = env("XDG_DATA_HOME")) dirs.emplace_back(*home);
    else if (auto h = env("HOME")) dirs.push_back(fs::path(*h) / ".local/share");
    for (const auto& d : split_colon(env("XDG_DATA_DIRS").value_or("/usr/local/share:/usr/share"))) dirs.emplace_back(d);
    const std::string file = std::string(app_id) + ".desktop";
    for (const auto& d : dirs) {
        const fs::path entry = d / "applications" / file;
        std::error_code ec;
        if (entry.is_absolute() && fs::is_regular_file(entry, ec)) return entry;
    }
    return std::nullopt;
}

// "/d/x.txt" gives {"xdg-open", "/d"}, and the folder "/d" gives the same. A target that does not
// exist is treated as a file, so its parent is opened.
std::vector<std::string> reveal_command(const fs::path& target) {
    std::error_code ec;
    fs::path abs = fs::absolute(target, ec);
    if (ec) abs = target;
    // A folder opens itself; a file opens the folder that holds it.
    const fs::path folder = fs::is_directory(abs, ec) ? abs : abs.parent_path();
    return {"xdg-open", folder.string()};
}

bool XdgLauncher::reveal(const fs::path& target) {
    auto args = reveal_command(target);
    const auto program = find_program(args[0]);
    if (!program) return false;
    // `reveal_command` names the program without a folder, but `spawn` needs its full path.
    args[0] = program->string();
    const Started s = spawn(args);
    if (s.error != 0) return false;
    // Reap the child without making the caller wait for it.
    reap_later(s.pid);
    return true;
}

std::optional<std::string> XdgLauncher::open_url(std::string_view url) {
    const auto program = find_program("xdg-open");
    if (!program) return std::string("xdg-open: ") + std::strerror(ENOENT);
    // The link is the one argument: the caller has checked that it is a
    // link, so it cannot read as an option.
    const Started s = spawn({program->string(), std::string(url)});
    // No error means only that the helper started; whether it found a handler for the link is not
    // known here.
    if (s.error != 0) return std::string(std::strerror(s.error));
    reap_later(s.pid);
    return std::nullopt;
}

// Unlike the other methods this one blocks until `gio` exits, because its exit status is the
// answer. `open_in_vantor` relies on that to decide whether to try the next application.
bool XdgLauncher::open_with_app(std::string_view app_id, std::string_view argument) {
    const auto entry = desktop_entry_for(app_id);
    if (!entry) return false;
    const auto gio = find_program("gio");
    if (!gio) return false;
    const Started s = spawn({gio->string(), "launch", entry->string(), std::string(argument)});
    if (s.error != 0) return false;
    int status = 0;
    // A signal may interrupt the wait, which is then repeated; giving up there would report a
    // failure while the launch is still going on.
    while (::waitpid(s.pid, &status, 0) < 0)
        if (errno != EINTR) return false;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool XdgLauncher::open_app(std::string_view name) {
    const auto entry = desktop_entry_for(name);
    if (!entry) return false;
    const auto gio = find_program("gio");
    if (!gio) return false;
    const Started s = spawn({gio->string(), "launch", entry->string()});
    if (s.error != 0) return false;
    // True here means that `gio` started, not that the application did.
    reap_later(s.pid);
    return true;
}

std::optional<std::string> ouvrir_url_http(Launcher& launcher, std::string_view url) {
    const auto link = quillo_core::url_http::url_http_valide(url);
    if (!link) return std::string("only http(s) URLs allowed");
    return launcher.open_url(*link);
}

bool open_in_vantor(Launcher& launcher, std::string_view url) {
    if (!url.starts_with("vantor://")) return false;
    // The first success ends the search. With a `RecordingLauncher` that has neither installed,
    // both attempts are recorded and the link then goes to `open_url`, whose empty result means
    // success.
    for (const char* app : {"io.brel.Vantor", "io.brel.VantorMAS"})
        if (launcher.open_with_app(app, url)) return true;
    return !launcher.open_url(url).has_value();
}

std::optional<std::string> XdgLauncher::open_path(const fs::path& path) {
    const auto program = find_program("xdg-open");
    if (!program) return std::string("xdg-open: ") + std::strerror(ENOENT);
    if (!path.is_absolute()) return std::string("not an absolute path: ") + path.string();
    // Absolute, so the path can never read as an option.
    const Started s = spawn({program->string(), path.string()});
    if (s.error != 0) return std::string(std::strerror(s.error));
    reap_later(s.pid);
    return std::nullopt;
}

std::optional<std::string> RecordingLauncher::open_path(const fs::path& path) {
    std::lock_guard lock(mu_);
    paths_opened_.push_back(path);
    return std::nullopt;
}

std::vector<fs::path> RecordingLauncher::paths_opened() const {
    std::lock_guard lock(mu_);
    return paths_opened_;
}

void RecordingLauncher::fail_reveals(bool fail) {
    std::lock_guard lock(mu_);
    reveal_fails_ = fail;
}

bool RecordingLauncher::reveal(const fs::path& target) {
    std::lock_guard lock(mu_);
    // A refused reveal is not recorded, and neither is a link refused by `open_url`.
    if (reveal_fails_) return false;
    revealed_.push_back(target);
    return true;
}

std::optional<std::string> RecordingLauncher::open_url(std::string_view url) {
    std::lock_guard lock(mu_);
    if (url_error_) return url_error_;
    urls_.emplace_back(url);
    return std::nullopt;
}

bool RecordingLauncher::open_with_app(std::string_view app_id, std::string_view argument) {
    std::lock_guard lock(mu_);
    // Recorded before the answer is known, so attempts on applications that are not installed show
    // up too, in the order they were tried.
    app_opens_.push_back({std::string(app_id), std::string(argument)});
    return installed_.contains(app_id);
}

bool RecordingLauncher::open_app(std::string_view name) {
    std::lock_guard lock(mu_);
    apps_opened_.emplace_back(name);
    return installed_.contains(name);
}

void RecordingLauncher::install(std::string app_id) {
    std::lock_guard lock(mu_);
    installed_.insert(std::move(app_id));
}

void RecordingLauncher::fail_urls(std::optional<std::string> error) {
    std::lock_guard lock(mu_);
    url_error_ = std::move(error);
}

// The getters return copies taken under the lock, so a test can read them while other threads go
// on recording.
std::vector<fs::path> RecordingLauncher::revealed() const {
    std::lock_guard lock(mu_);
    return revealed_;
}

std::vector<std::string> RecordingLauncher::urls() const {
    std::lock_guard lock(mu_);
    return urls_;
}

std::vector<RecordingLauncher::AppOpen> RecordingLauncher::app_opens() const {
    std::lock_guard lock(mu_);
    return app_opens_;
}

std::vector<std::string> RecordingLauncher::apps_opened() const {
    std::lock_guard lock(mu_);
    return apps_opened_;
}

}  // namespace quillo_tauri::platform
