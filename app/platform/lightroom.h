// Control of Lightroom Classic: finding its process, starting it or
// bringing it forward and asking it to open a catalog. (Actions for the
// plug-in go on the plug-in's own queue, which it polls.)
//
// `LightroomProcess` is what the process checks and the launcher need of
// the system: a probe for the running application, the two launch attempts
// (by bundle identifier, then by application name), a start that does not
// wait, and whether the application is frontmost. `launch_lightroom` and
// `activate_lightroom` below run their steps over it. `StandInLightroom`
// (chosen by QUILLO_LR_STANDIN) starts a stand-in program in its place.
//
// Lightroom Classic does not run on Linux. `UnavailableLightroom` is the
// live controller here: it says so in every answer, in the shape the
// callers already act on, so nothing waits for a launch or a plug-in that
// cannot come. `RecordingLightroom` is for tests: it remembers every
// request and answers an open-catalog request as a catalog opened; a test
// can make it refuse, or run a callback when a catalog opens (as the
// plug-in reporting the newly open catalog would).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace quillo_tauri::platform {

// Why no Lightroom Classic request can be served on this system.
inline constexpr std::string_view kLightroomUnavailable = "Lightroom Classic is not available on this platform";

// What the process probe found.
enum class LrProbe { running, not_running, unknown };

// The two ways the launcher asks the system to start the application.
enum class LaunchAttempt {
    bundle_id,  // open -b com.adobe.LightroomClassicCC7
    app_name,   // open -a "Adobe Lightroom Classic"
};

inline constexpr std::string_view kLrProcessName = "Adobe Lightroom Classic";
inline constexpr std::string_view kLrAppName = "Adobe Lightroom Classic";
inline constexpr std::string_view kLrBundleId = "com.adobe.LightroomClassicCC7";

// How one launch attempt ended: it could not be started (`start_error`), or
// it ran and exited with `exit_code` (none after a signal).
struct AttemptOutcome {
    std::optional<std::string> start_error;
    std::optional<int> exit_code;
    std::string stderr_bytes;
};

class LightroomProcess {
public:
    virtual ~LightroomProcess() = default;
    // Whether a process of exactly the application's name runs. Blocking.
    virtual LrProbe probe() = 0;
    // Runs one launch attempt, on `catalog` when given, and waits for it.
    virtual AttemptOutcome run_attempt(LaunchAttempt kind, const std::optional<std::string>& catalog) = 0;
    // Starts the application by name without waiting: none once started,
    // else the system's error text.
    virtual std::optional<std::string> start_detached() = 0;
    // Whether the application is the frontmost one.
    virtual bool is_frontmost() = 0;
    // Asks a running application to quit and returns without waiting for it
    // to end; nothing when none runs.
    virtual void quit() = 0;
    // The application's resident memory in bytes; none when it does not run
    // or the figure cannot be read. Blocking.
    virtual std::optional<std::uint64_t> rss_bytes() = 0;
    // The machine's memory in bytes; 0 when it cannot be read.
    virtual std::uint64_t physical_ram_bytes() = 0;
};

// The machine's memory as the system reports it (pages times page size);
// 0 when either figure is unavailable.
std::uint64_t system_physical_ram_bytes();
// The resident memory in bytes of process `pid` from the "VmRSS:" line of
// its /proc status file; none when the process or the line is missing.
std::optional<std::uint64_t> proc_rss_bytes(long pid);
// Reads the "VmRSS:" line of a /proc status text (kibibytes) as bytes.
std::optional<std::uint64_t> vm_rss_bytes_in(std::string_view status_text);

// The command line of an attempt as the log shows it: program and
// arguments joined with single spaces.
std::string attempt_command_line(LaunchAttempt kind, const std::optional<std::string>& catalog);

// Writes "[open-in-lr] <message>" to the durable log.
void open_in_lr_log(std::string_view message);

LrProbe lr_process_probe(LightroomProcess& process);
// Yes only when the probe finds it running (unknown is no).
bool lr_process_running(LightroomProcess& process);
bool lr_running(LightroomProcess& process);

// How long the launcher waits for the process after an accepted launch.
struct LaunchWait {
    std::chrono::milliseconds step{250};
    std::uint64_t give_up_after_whole_seconds = 7;
};

// Starts Lightroom Classic (on `catalog` when given; a running one is
// brought forward or switched to it): none once its process runs, else the
// error text. Blocks for the attempts and up to about 8 s after them.
std::optional<std::string> launch_lightroom(LightroomProcess& process, const std::optional<std::string>& catalog,
                                            LaunchWait wait = {});

// One activation: brings a running Lightroom Classic that is not frontmost
// forward; never starts it.
void activation_pass(LightroomProcess& process);
// Runs `activation_pass` on a detached thread and returns at once; false
// when the system refused to start the thread (logged).
bool activate_lightroom(std::shared_ptr<LightroomProcess> process);

class LightroomController {
public:
    virtual ~LightroomController() = default;
    // Starts Lightroom Classic (on `catalog` when given) or brings a running
    // one forward: none on success, else the error text.
    virtual std::optional<std::string> launch_lightroom(const std::optional<std::string>& catalog) = 0;
    // Whether a Lightroom Classic process runs. None ever runs here.
    virtual bool lr_process_running() { return false; }
};

// The controller of a system without Lightroom Classic: no process ever
// runs, both launch attempts cannot start, nothing is frontmost.
class UnavailableLightroom final : public LightroomController, public LightroomProcess {
public:
    std::optional<std::string> launch_lightroom(const std::optional<std::string>& catalog) override;

    LrProbe probe() override { return LrProbe::not_running; }
    AttemptOutcome run_attempt(LaunchAttempt kind, const std::optional<std::string>& catalog) override;
    std::optional<std::string> start_detached() override;
    bool is_frontmost() override { return false; }
    void quit() override {}
    // No Lightroom Classic runs here, so there is no figure to read.
    std::optional<std::uint64_t> rss_bytes() override { return std::nullopt; }
    std::uint64_t physical_ram_bytes() override { return system_physical_ram_bytes(); }
};

// The controller of this system: launches and the running check go through
// the process seam (Lightroom Classic, or the stand-in that plays it), with
// the launcher's attempts and its wait for the process.
class ProcessLightroom final : public LightroomController {
public:
    explicit ProcessLightroom(std::shared_ptr<LightroomProcess> process);

    std::optional<std::string> launch_lightroom(const std::optional<std::string>& catalog) override;
    bool lr_process_running() override;

private:
    std::shared_ptr<LightroomProcess> process_;
};

// A scripted process for tests: probes, attempts and frontmost answers are
// taken from queues (the last one repeats), and every call is recorded.
class ScriptedLightroom final : public LightroomProcess {
public:
    struct Attempt {
        LaunchAttempt kind;
        std::optional<std::string> catalog;
        bool operator==(const Attempt&) const = default;
    };

    void script_probes(std::vector<LrProbe> probes);
    void script_attempts(std::vector<AttemptOutcome> outcomes);
    void script_frontmost(bool frontmost);
    void script_start(std::optional<std::string> error);
    // Makes a quit end the application (the probe answers not running from
    // then on); a quit is refused otherwise.
    void script_quit_ends(bool ends);
    // A slow quit: once asked, the application still runs for this many
    // probes before it ends (implies that quits end it).
    void script_quit_after_probes(std::size_t probes);
    // What the memory figures answer (none and 0 by default).
    void script_rss(std::optional<std::uint64_t> bytes);
    void script_ram(std::uint64_t bytes);
    // Makes the probe answer running once this many attempts succeeded
    // (as a real application appears after its launch).
    void run_after_successful_attempt(bool on);

    LrProbe probe() override;
    AttemptOutcome run_attempt(LaunchAttempt kind, const std::optional<std::string>& catalog) override;
    std::optional<std::string> start_detached() override;
    bool is_frontmost() override;
    void quit() override;
    std::optional<std::uint64_t> rss_bytes() override;
    std::uint64_t physical_ram_bytes() override;

    std::size_t probes() const;
    std::size_t rss_reads() const;
    std::size_t quits() const;
    std::vector<Attempt> attempts() const;
    std::size_t starts() const;
    std::size_t frontmost_checks() const;
    // Waits until `n` attempts were made or `timeout` passes.
    bool wait_for_attempts(std::size_t n, std::chrono::milliseconds timeout) const;
    bool wait_for_frontmost_checks(std::size_t n, std::chrono::milliseconds timeout) const;

private:
    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
    std::deque<LrProbe> probe_script_{LrProbe::not_running};
    std::deque<AttemptOutcome> attempt_script_{AttemptOutcome{std::nullopt, 0, {}}};
    bool frontmost_ = false;
    std::optional<std::string> start_error_;
    bool run_after_success_ = false;
    bool launched_ = false;
    std::size_t probes_ = 0;
    std::vector<Attempt> attempts_;
    std::size_t starts_ = 0;
    std::size_t frontmost_checks_ = 0;
    bool quit_ends_ = false;
    bool quit_done_ = false;
    bool quit_asked_ = false;
    std::size_t quit_probes_left_ = 0;
    std::size_t quits_ = 0;
    std::optional<std::uint64_t> rss_;
    std::uint64_t ram_ = 0;
    std::size_t rss_reads_ = 0;
};

// A stand-in program played as Lightroom Classic: an attempt starts it by
// argument vector (the catalog passed absolute, as one argument), the probe
// finds it through /proc by its executable, and an attempt with a catalog
// while it runs hands it the catalog the way the system's `open` hands a
// running application its request (a request file it watches).
class StandInLightroom final : public LightroomProcess {
public:
    // `program`: the stand-in's absolute path; `work_dir`: where its
    // request file lives.
    StandInLightroom(std::filesystem::path program, std::filesystem::path work_dir);

    LrProbe probe() override;
    AttemptOutcome run_attempt(LaunchAttempt kind, const std::optional<std::string>& catalog) override;
    std::optional<std::string> start_detached() override;
    bool is_frontmost() override { return false; }
    // SIGTERM to every running stand-in process.
    void quit() override;
    // The first running stand-in's resident memory.
    std::optional<std::uint64_t> rss_bytes() override;
    std::uint64_t physical_ram_bytes() override { return system_physical_ram_bytes(); }

    // The file a running stand-in reads a new catalog path from.
    std::filesystem::path request_file() const;

private:
    std::optional<std::string> spawn(const std::vector<std::string>& args);
    // The ids of the running stand-in processes.
    std::vector<long> running_pids() const;

    std::filesystem::path program_;
    std::filesystem::path work_dir_;
};

// The process of this system: the stand-in named by QUILLO_LR_STANDIN when
// set (its request file under `work_dir`), else `fallback`.
std::shared_ptr<LightroomProcess> lightroom_process_from_env(std::shared_ptr<LightroomProcess> fallback,
                                                             const std::filesystem::path& work_dir);

class RecordingLightroom final : public LightroomController {
public:
    std::optional<std::string> launch_lightroom(const std::optional<std::string>& catalog) override;

    bool lr_process_running() override;

    // What the process check answers (false by default) and what the next
    // launches answer (none, a success, by default).
    void set_process_running(bool running);
    void set_launch_result(std::optional<std::string> error);
    std::vector<std::optional<std::string>> launches() const;
    // Runs after a successful launch on a catalog, with its path (outside
    // the recorder's lock).
    void on_launch(std::function<void(const std::string&)> fn);

private:
    mutable std::mutex mu_;
    std::function<void(const std::string&)> on_launch_;
    bool running_ = false;
    std::optional<std::string> launch_result_;
    std::vector<std::optional<std::string>> launches_;
};

}  // namespace quillo_tauri::platform
