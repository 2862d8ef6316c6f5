/*
 * Launches, probes and brings forward Lightroom Classic through the `LightroomProcess` interface,
 * and measures memory use. `launch_lightroom` tries two ways to start it and then polls until the
 * process is seen; `activate_lightroom` reaches the same function from a detached thread.
 * `ProcessLightroom` adapts a process object to the launching calls, while `UnavailableLightroom`
 * and `RecordingLightroom` answer them without starting anything. Behind the process interface
 * stand `ScriptedLightroom`, which replays prepared answers under a mutex, and `StandInLightroom`,
 * which starts a real program and finds it again through /proc.
 */
#include "app/platform/lightroom.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>

#include "core/support/applog.h"
#include "core/support/atomic_file.h"
#include "core/support/best_effort.h"

// `StandInLightroom::spawn` copies this list to give its child a changed environment.
extern char** environ;

namespace quillo_tauri::platform {

namespace fs = std::filesystem;

// Lines about opening catalogs and launching share one prefix in the log.
void open_in_lr_log(std::string_view message) {
    quillo_core::applog::durable("[open-in-lr] " + std::string(message));
}

namespace {

// A path as the log shows it: in double quotes, with quotes, backslashes
// and control characters escaped.
std::string quoted(const std::string& path) {
    // With the `replace` handler, bytes that are not valid UTF-8 are substituted; the default
    // handler would throw, and a log line must not fail over an odd file name.
    return nlohmann::json(path).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// An optional as the log writes it: Some(v) or None.
template <class T>
std::string some_or_none(const std::optional<T>& v) {
    if (!v) return "None";
    // The branch has to be chosen at compile time, as `std::to_string` does not accept a string.
    // An exit code of 1 reads Some(1), and a path is also quoted.
    if constexpr (std::is_same_v<T, std::string>) return "Some(" + quoted(*v) + ")";
    else return "Some(" + std::to_string(*v) + ")";
}

std::string trimmed_utf8(const std::string& bytes) {
    // Invalid bytes become U+FFFD, as a lossy UTF-8 decode does.
    std::string text = nlohmann::json(bytes).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    // Parsing the dumped text back undoes its quotes and escapes, so only the replacement of
    // invalid bytes remains. After trimming, " failed\n" becomes "failed".
    text = nlohmann::json::parse(text).get<std::string>();
    const auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    std::size_t b = 0, e = text.size();
    while (b < e && ws(text[b])) ++b;
    while (e > b && ws(text[e - 1])) --e;
    return text.substr(b, e - b);
}

}  // namespace

// Text for the log and for error messages only: `run_attempt` gets the kind and the catalog
// themselves. The catalog is added without quoting, so the line must not be handed to a shell.
std::string attempt_command_line(LaunchAttempt kind, const std::optional<std::string>& catalog) {
    std::string line = kind == LaunchAttempt::bundle_id ? "open -b " + std::string(kLrBundleId)
                                                        : "open -a " + std::string(kLrAppName);
    if (catalog) line += " " + *catalog;
    return line;
}

// A probe that throws is logged and becomes `unknown`, so the polling loop in `launch_lightroom`
// simply tries again.
LrProbe lr_process_probe(LightroomProcess& process) {
    try {
        return process.probe();
    } catch (...) {
        quillo_core::log_caught("Lightroom Classic process probe");
        return LrProbe::unknown;
    }
}

// `unknown` counts as not running here; a caller that must tell the two apart needs
// `lr_process_probe`.
bool lr_process_running(LightroomProcess& process) { return lr_process_probe(process) == LrProbe::running; }

bool lr_running(LightroomProcess& process) { return lr_process_running(process); }

std::optional<std::string> launch_lightroom(LightroomProcess& process, const std::optional<std::string>& catalog,
                                            LaunchWait wait) {
    open_in_lr_log("launch: Lightroom Classic, catalog " + some_or_none(catalog));
    std::vector<std::string> failures;
    bool launched = false;
    // The second way is tried only when the first could not run or did not exit with 0. Each
    // failure is kept, so the final error names both, joined by "; ".
    for (const LaunchAttempt kind : {LaunchAttempt::bundle_id, LaunchAttempt::app_name}) {
        const std::string line = attempt_command_line(kind, catalog);
        const AttemptOutcome out = process.run_attempt(kind, catalog);
        if (out.start_error) {
            open_in_lr_log("launch: `" + line + "` could not run: " + *out.start_error);
            failures.push_back("`" + line + "`: " + *out.start_error);
            continue;
        }
        const std::string err = trimmed_utf8(out.stderr_bytes);
        open_in_lr_log("launch: `" + line + "` \u2192 exit " + some_or_none(out.exit_code) +
                       (err.empty() ? std::string() : ", stderr: " + err));
        // A missing exit code is not equal to 0, so such an attempt counts as failed and is logged
        // as None.
        if (out.exit_code == 0) {
            launched = true;
            break;
        }
        failures.push_back("`" + line + "` exit " + some_or_none(out.exit_code) + ": " +
                           (err.empty() ? std::string("(no stderr)") : err));
    }
    if (!launched) {
        std::string joined;
        for (const auto& f : failures) joined += (joined.empty() ? "" : "; ") + f;
        return joined;
    }
    const auto start = std::chrono::steady_clock::now();
    // An accepted launch does not prove that the application came up, so success is reported only
    // once a probe sees it. If it is running already, the first probe ends the loop without a
    // sleep.
    while (lr_process_probe(process) != LrProbe::running) {
        const auto whole = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
        // The elapsed time is cut to whole seconds and must exceed the limit. With a limit of 7,
        // for example, 7.9 s still counts as 7 and the wait goes on; from 8.0 s it ends.
        if (static_cast<std::uint64_t>(whole.count()) > wait.give_up_after_whole_seconds) {
            const std::string e = "the launch was accepted but no Lightroom Classic process appeared within 8 s";
            open_in_lr_log("launch: " + e);
            return e;
        }
        std::this_thread::sleep_for(wait.step);
    }
    open_in_lr_log("launch: Lightroom Classic is running");
    return std::nullopt;
}

// Acts only when the application runs behind another window; one that is not running is left
// alone, so this never starts it on purpose. Launching again without a catalog is the means of
// bringing it forward. Both questions are asked before deciding, so the frontmost check takes
// place even when nothing is running.
void activation_pass(LightroomProcess& process) {
    const bool running = lr_process_running(process);
    const bool frontmost = process.is_frontmost();
    if (!running || frontmost) return;
    if (auto e = launch_lightroom(process, std::nullopt))
        open_in_lr_log("activate: could not bring Lightroom forward: " + *e);
}

bool activate_lightroom(std::shared_ptr<LightroomProcess> process) {
    if (!process) return false;
    try {
        // The thread takes over the shared pointer, so the process object lives until the pass
        // ends, even if the caller drops its own. True means that the thread started, not that the
        // application came forward.
        std::thread([process = std::move(process)] {
            // An exception that left the thread function would terminate the whole program.
            try {
                activation_pass(*process);
            } catch (...) {
                quillo_core::log_caught("Lightroom Classic activation");
            }
        }).detach();
        return true;
    } catch (const std::exception& e) {
        open_in_lr_log(std::string("activate: could not start the activation thread: ") + e.what());
        return false;
    }
}

std::optional<std::string> UnavailableLightroom::launch_lightroom(const std::optional<std::string>& catalog) {
    open_in_lr_log("launch: Lightroom Classic, catalog " + (catalog ? "Some(" + quoted(*catalog) + ")" : "None") +
                   ": " + std::string(kLightroomUnavailable));
    return std::string(kLightroomUnavailable);
}

AttemptOutcome UnavailableLightroom::run_attempt(LaunchAttempt, const std::optional<std::string>&) {
    // Reported as a start error without an exit code, so `launch_lightroom` treats it as a command
    // that could not run.
    return AttemptOutcome{std::string(kLightroomUnavailable), std::nullopt, {}};
}

std::optional<std::string> UnavailableLightroom::start_detached() { return std::string(kLightroomUnavailable); }

ProcessLightroom::ProcessLightroom(std::shared_ptr<LightroomProcess> process) : process_(std::move(process)) {}

std::optional<std::string> ProcessLightroom::launch_lightroom(const std::optional<std::string>& catalog) {
    if (!process_) return std::string(kLightroomUnavailable);
    // The qualified name is needed: inside the class the plain one finds the member function, not
    // the free one.
    return platform::launch_lightroom(*process_, catalog);
}

bool ProcessLightroom::lr_process_running() { return process_ && platform::lr_process_running(*process_); }

std::optional<std::string> RecordingLightroom::launch_lightroom(const std::optional<std::string>& catalog) {
    // Logged before the lock is taken, and whatever the result will be.
    quillo_core::applog::durable_only("[lightroom] launch requested" + (catalog ? ": " + *catalog : std::string()));
    std::optional<std::string> result;
    std::function<void(const std::string&)> hook;
    {
        std::lock_guard lock(mu_);
        launches_.push_back(catalog);
        result = launch_result_;
        // The hook is copied under the lock but called after its release, so it may itself use
        // methods of this object that take `mu_`.
        hook = on_launch_;
    }
    // Runs only for a launch that succeeds and names a catalog. A stored error suppresses it, as
    // does a launch without a catalog.
    if (hook && !result && catalog) hook(*catalog);
    return result;
}

bool RecordingLightroom::lr_process_running() {
    std::lock_guard lock(mu_);
    return running_;
}

void RecordingLightroom::set_process_running(bool running) {
    std::lock_guard lock(mu_);
    running_ = running;
}

// Stays in force for later launches until it is set again; none means success.
void RecordingLightroom::set_launch_result(std::optional<std::string> error) {
    std::lock_guard lock(mu_);
    launch_result_ = std::move(error);
}

std::vector<std::optional<std::string>> RecordingLightroom::launches() const {
    std::lock_guard lock(mu_);
    return launches_;
}

void RecordingLightroom::on_launch(std::function<void(const std::string&)> fn) {
    std::lock_guard lock(mu_);
    on_launch_ = std::move(fn);
}

// Returns 0 when the system does not tell. Both factors are widened before multiplying: 4194304
// pages of 4096 bytes give 17179869184 bytes, which would not fit in 32 bits.
std::uint64_t system_physical_ram_bytes() {
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long page = ::sysconf(_SC_PAGESIZE);
    if (pages <= 0 || page <= 0) return 0;
    return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page);
}

// Takes the text of a /proc status file and uses the first line that starts with "VmRSS:".
// "VmRSS:\t  2048 kB" gives 2048 * 1024 = 2097152. A line without digits, with another unit or
// with anything after "kB" gives nothing rather than a guess.
std::optional<std::uint64_t> vm_rss_bytes_in(std::string_view text) {
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find('\n', at);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(at, end - at);
        // Steps over the newline. If the last line has none, `at` ends up past the size and the
        // loop stops.
        at = end + 1;
        if (!line.starts_with("VmRSS:")) continue;
        line.remove_prefix(6);
        while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
        std::uint64_t kib = 0;
        std::size_t digits = 0;
        for (; digits < line.size() && line[digits] >= '0' && line[digits] <= '9'; ++digits) {
            // Checked before the multiplication, leaving room for the largest digit: whenever this
            // passes, `kib * 10 + 9` still fits in 64 bits. The check further down does the same
            // for the factor 1024.
            if (kib > (UINT64_MAX - 9) / 10) return std::nullopt;
            kib = kib * 10 + static_cast<std::uint64_t>(line[digits] - '0');
        }
        if (digits == 0 || line.substr(digits) != " kB") return std::nullopt;
        if (kib > UINT64_MAX / 1024) return std::nullopt;
        return kib * 1024;
    }
    return std::nullopt;
}

// None when the process has gone, and also when its status has no VmRSS line, as for a zombie.
std::optional<std::uint64_t> proc_rss_bytes(long pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    if (!in) return std::nullopt;
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return vm_rss_bytes_in(text);
}

// ------------------------------------------------------------ ScriptedLightroom

namespace {

// The last answer is never removed, so it repeats for good: a script of not_running, running
// answers not_running once and running from then on. The script must not be empty, since `front`
// has no meaning then.
template <class T>
T next_of(std::deque<T>& script) {
    T v = script.front();
    if (script.size() > 1) script.pop_front();
    return v;
}

}  // namespace

void ScriptedLightroom::script_probes(std::vector<LrProbe> probes) {
    std::lock_guard lock(mu_);
    // An empty list is ignored and the earlier script stays, because `next_of` needs at least one
    // entry. `script_attempts` keeps the same rule.
    if (!probes.empty()) probe_script_.assign(probes.begin(), probes.end());
}

void ScriptedLightroom::script_attempts(std::vector<AttemptOutcome> outcomes) {
    std::lock_guard lock(mu_);
    if (!outcomes.empty()) attempt_script_.assign(outcomes.begin(), outcomes.end());
}

void ScriptedLightroom::script_frontmost(bool frontmost) {
    std::lock_guard lock(mu_);
    frontmost_ = frontmost;
}

void ScriptedLightroom::script_start(std::optional<std::string> error) {
    std::lock_guard lock(mu_);
    start_error_ = std::move(error);
}

void ScriptedLightroom::script_quit_ends(bool ends) {
    std::lock_guard lock(mu_);
    quit_ends_ = ends;
}

// Lets a quit take effect late. With 2, the next two probes after `quit` still answer as before
// while the count goes 2, 1, 0; the third finds 0 and reports not_running.
void ScriptedLightroom::script_quit_after_probes(std::size_t probes) {
    std::lock_guard lock(mu_);
    quit_ends_ = true;
    quit_probes_left_ = probes;
}

void ScriptedLightroom::script_rss(std::optional<std::uint64_t> bytes) {
    std::lock_guard lock(mu_);
    rss_ = bytes;
}

void ScriptedLightroom::script_ram(std::uint64_t bytes) {
    std::lock_guard lock(mu_);
    ram_ = bytes;
}

std::optional<std::uint64_t> ScriptedLightroom::rss_bytes() {
    std::lock_guard lock(mu_);
    ++rss_reads_;
    // A process that has quit has no memory to report, whatever was scripted. The read is counted
    // all the same.
    return quit_done_ ? std::nullopt : rss_;
}

std::uint64_t ScriptedLightroom::physical_ram_bytes() {
    std::lock_guard lock(mu_);
    return ram_;
}

std::size_t ScriptedLightroom::rss_reads() const {
    std::lock_guard lock(mu_);
    return rss_reads_;
}

void ScriptedLightroom::quit() {
    std::lock_guard lock(mu_);
    ++quits_;
    // The request has been counted by now, so a test can see a quit that the application ignored.
    if (!quit_ends_) return;
    if (quit_probes_left_ == 0) quit_done_ = true;
    else quit_asked_ = true;
}

std::size_t ScriptedLightroom::quits() const {
    std::lock_guard lock(mu_);
    return quits_;
}

void ScriptedLightroom::run_after_successful_attempt(bool on) {
    std::lock_guard lock(mu_);
    run_after_success_ = on;
}

LrProbe ScriptedLightroom::probe() {
    std::lock_guard lock(mu_);
    ++probes_;
    // The countdown starts only once `quit` has been called; earlier probes do not use it up.
    if (quit_asked_ && !quit_done_) {
        if (quit_probes_left_ == 0) quit_done_ = true;
        else --quit_probes_left_;
    }
    // The order gives the priority: a finished quit wins over a successful launch, and both win
    // over the script. Answers given by these two lines do not use up script entries.
    if (quit_done_) return LrProbe::not_running;
    if (run_after_success_ && launched_) return LrProbe::running;
    return next_of(probe_script_);
}

AttemptOutcome ScriptedLightroom::run_attempt(LaunchAttempt kind, const std::optional<std::string>& catalog) {
    AttemptOutcome out;
    {
        std::lock_guard lock(mu_);
        attempts_.push_back({kind, catalog});
        out = next_of(attempt_script_);
        // Only an attempt that ran and exited with 0 counts. `probe` looks at this flag only while
        // `run_after_successful_attempt` is on.
        if (!out.start_error && out.exit_code == 0) launched_ = true;
    }
    // Wakes `wait_for_attempts` after the lock is released, so the waiting thread can take it at
    // once.
    cv_.notify_all();
    return out;
}

// Counted apart from the attempts: it neither uses the attempt script nor marks the application as
// launched.
std::optional<std::string> ScriptedLightroom::start_detached() {
    std::lock_guard lock(mu_);
    ++starts_;
    return start_error_;
}

bool ScriptedLightroom::is_frontmost() {
    bool f = false;
    {
        std::lock_guard lock(mu_);
        ++frontmost_checks_;
        f = frontmost_;
    }
    cv_.notify_all();
    return f;
}

std::size_t ScriptedLightroom::probes() const {
    std::lock_guard lock(mu_);
    return probes_;
}

std::vector<ScriptedLightroom::Attempt> ScriptedLightroom::attempts() const {
    std::lock_guard lock(mu_);
    return attempts_;
}

std::size_t ScriptedLightroom::starts() const {
    std::lock_guard lock(mu_);
    return starts_;
}

std::size_t ScriptedLightroom::frontmost_checks() const {
    std::lock_guard lock(mu_);
    return frontmost_checks_;
}

// Lets a test wait for work done on another thread, such as that of `activate_lightroom`. It
// returns at once when enough attempts have been made, and false when the time runs out first.
bool ScriptedLightroom::wait_for_attempts(std::size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return attempts_.size() >= n; });
}

// `activation_pass` asks once per pass, even when it then does nothing, so this also shows that an
// idle pass got as far as its check. A launch that follows the check may still be under way.
bool ScriptedLightroom::wait_for_frontmost_checks(std::size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return frontmost_checks_ >= n; });
}

// ------------------------------------------------------------ StandInLightroom

StandInLightroom::StandInLightroom(fs::path program, fs::path work_dir)
    : program_(std::move(program)), work_dir_(std::move(work_dir)) {}

// One fixed name, so there is room for a single request at a time.
fs::path StandInLightroom::request_file() const { return work_dir_ / "lr_standin.request"; }

LrProbe StandInLightroom::probe() {
    std::error_code ec;
    // The links under /proc name the resolved executable, so symbolic links in `program_` must be
    // resolved before comparing. The weak form also accepts a path that does not exist.
    const fs::path want = fs::weakly_canonical(program_, ec);
    if (ec) return LrProbe::unknown;
    fs::directory_iterator it("/proc", ec);
    // Without a readable /proc nothing can be said, so the answer is `unknown`, not `not_running`.
    if (ec) return LrProbe::unknown;
    for (const auto& entry : it) {
        const std::string name = entry.path().filename().string();
        // Process folders are named by digits alone: "1234" is looked at, "self" and "meminfo" are
        // passed over.
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::error_code e2;
        // A process that ended (or a zombie) has no readable executable link.
        const fs::path exe = fs::read_symlink(entry.path() / "exe", e2);
        if (!e2 && exe == want) return LrProbe::running;
    }
    return LrProbe::not_running;
}

// Finds processes the way `probe` does, but collects every match. An empty list can also mean that
// the search failed, a difference only `probe` reports.
std::vector<long> StandInLightroom::running_pids() const {
    std::vector<long> pids;
    std::error_code ec;
    const fs::path want = fs::weakly_canonical(program_, ec);
    if (ec) return pids;
    fs::directory_iterator it("/proc", ec);
    if (ec) return pids;
    for (const auto& entry : it) {
        const std::string name = entry.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::error_code e2;
        const fs::path exe = fs::read_symlink(entry.path() / "exe", e2);
        if (!e2 && exe == want) pids.push_back(std::stol(name));
    }
    return pids;
}

void StandInLightroom::quit() {
    // Sends the request to every running copy and does not wait; whether they ended shows only in
    // a later `probe`.
    for (const long pid : running_pids()) ::kill(static_cast<pid_t>(pid), SIGTERM);
}

std::optional<std::uint64_t> StandInLightroom::rss_bytes() {
    // The figure of the first copy that gives one, not a sum. A process that ends between the
    // search and the read is passed over.
    for (const long pid : running_pids())
        if (auto rss = proc_rss_bytes(pid)) return rss;
    return std::nullopt;
}

// Returns none once the program has started, else the system's error text. The child gets its
// input from /dev/null and shares this program's standard output and error.
std::optional<std::string> StandInLightroom::spawn(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    // Nothing of this program beyond standard error: an inherited listening
    // socket would keep the port after the program ends, and take the
    // stand-in's own heartbeats into a backlog nobody answers.
    posix_spawn_file_actions_addclosefrom_np(&fa, 3);
    // The stand-in learns where its requests arrive from its environment.
    std::vector<std::string> env_s;
    // An inherited entry of the same name is left out, so the child sees only the one added below.
    // `environ` itself may be null, hence the first test.
    for (char** e = environ; e && *e; ++e)
        if (!std::string_view(*e).starts_with("QUILLO_LR_STANDIN_DIR=")) env_s.emplace_back(*e);
    env_s.push_back("QUILLO_LR_STANDIN_DIR=" + work_dir_.string());
    std::vector<char*> envp;
    // Taken only after `env_s` is complete: adding another string could move the earlier ones and
    // leave these pointers dangling.
    for (auto& e : env_s) envp.push_back(e.data());
    envp.push_back(nullptr);
    // The program blocks its quit signals to wait for them; the stand-in
    // starts with none blocked and their default actions, so that a quit
    // (SIGTERM) reaches it as it reaches an application.
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    // Without these flags `posix_spawn` ignores both signal sets.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t pid = 0;
    const int rc = ::posix_spawn(&pid, argv[0], &fa, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) return std::string(std::strerror(rc));
    // Collects the child when it ends, so that it does not remain a zombie. The wait is repeated
    // when a signal interrupts it.
    std::thread([pid] {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
    return std::nullopt;
}

// The kind of attempt makes no difference here, so after a failure `launch_lightroom` repeats the
// same steps. Failures before the start are reported as exit code 1 with the reason as standard
// error; only a failed spawn is a start error.
AttemptOutcome StandInLightroom::run_attempt(LaunchAttempt, const std::optional<std::string>& catalog) {
    std::optional<std::string> absolute;
    if (catalog) {
        std::error_code ec;
        // Made absolute against this program's current folder, because the receiver of the request
        // may be running in another one.
        absolute = fs::absolute(*catalog, ec).string();
        if (ec) return AttemptOutcome{std::nullopt, 1, "bad catalog path: " + ec.message()};
    }
    if (probe() == LrProbe::running) {
        // A running application gets the catalog handed over, not a second copy.
        if (absolute) {
            // The request is the absolute path followed by a newline.
            auto w = quillo_core::write_file_atomic(request_file(), *absolute + "\n");
            if (!w) return AttemptOutcome{std::nullopt, 1, w.error().to_string()};
        }
        // Without a catalog there is nothing to hand over, and a running program is already a
        // success.
        return AttemptOutcome{std::nullopt, 0, {}};
    }
    std::error_code ec;
    // The error is not looked at; the program is started either way.
    fs::create_directories(work_dir_, ec);
    std::vector<std::string> args{program_.string()};
    if (absolute) args.push_back(*absolute);
    if (auto e = spawn(args)) return AttemptOutcome{*e, std::nullopt, {}};
    // Reported as soon as the program has started, without waiting for it to end.
    // `launch_lightroom` then probes until it is seen.
    return AttemptOutcome{std::nullopt, 0, {}};
}

// Does not look for a running copy first, unlike `run_attempt`, so a second one may start.
std::optional<std::string> StandInLightroom::start_detached() {
    std::error_code ec;
    fs::create_directories(work_dir_, ec);
    return spawn({program_.string()});
}

std::shared_ptr<LightroomProcess> lightroom_process_from_env(std::shared_ptr<LightroomProcess> fallback,
                                                             const fs::path& work_dir) {
    const char* v = std::getenv("QUILLO_LR_STANDIN");
    // An unset, empty or relative value leaves the fallback in place, which may be null;
    // `ProcessLightroom` and `activate_lightroom` both accept a null process.
    if (v && *v && fs::path(v).is_absolute()) return std::make_shared<StandInLightroom>(fs::path(v), work_dir);
    return fallback;
}

}  // namespace quillo_tauri::platform
