// The window shell as the server sees it: emit an event to the main window's
// page, and show the main window or bring it forward.
//
// Linux runs headless: `HeadlessWindowShell` writes each event as one line
// to standard error and keeps the most recent calls so tests can observe
// what the interface would have received.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <expected>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace quillo_tauri::platform {

class WindowShell {
public:
    virtual ~WindowShell() = default;
    // Emits a window event ("quillo://data-changed", ...) with its JSON payload
    // (null when the event carries none).
    virtual void emit_event(std::string_view event, const nlohmann::json& payload) = 0;
    // Shows the main window, unminimised, in front and focused.
    virtual void bring_main_window_forward() = 0;
    // Runs `job` on the main thread, later; false when the shell refused it
    // (the job then never runs).
    virtual bool run_on_main_thread(std::function<void()> job) = 0;
};

// One call received by the headless shell.
struct ShellCall {
    enum class Kind { Emit, BringForward };
    Kind kind = Kind::Emit;
    std::string event;        // empty for BringForward
    nlohmann::json payload;   // null for BringForward
};

class HeadlessWindowShell final : public WindowShell {
public:
    // Calls kept for observation; older ones are forgotten.
    static constexpr std::size_t kKeep = 512;

    void emit_event(std::string_view event, const nlohmann::json& payload) override;
    void bring_main_window_forward() override;
    // Headless, the shell's own thread stands for the main thread: jobs run
    // there one after another, in order.
    bool run_on_main_thread(std::function<void()> job) override;
    // Tests: refuse main-thread jobs from now on (or accept them again).
    void refuse_main_thread_jobs(bool refuse);
    ~HeadlessWindowShell() override;

    // The kept calls, oldest first.
    std::vector<ShellCall> calls() const;
    // The events emitted with the given name, oldest first.
    std::vector<nlohmann::json> payloads_of(std::string_view event) const;
    // Waits until `pred` holds for the kept calls or `timeout` passes.
    bool wait_until(const std::function<bool(const std::vector<ShellCall>&)>& pred,
                    std::chrono::milliseconds timeout) const;
    void clear();

private:
    void keep(ShellCall call);

    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
    std::deque<ShellCall> calls_;

    std::mutex jobs_mu_;
    std::condition_variable jobs_cv_;
    std::deque<std::function<void()>> jobs_;
    bool refuse_jobs_ = false;
    std::jthread main_;  // started by the first job
};

// The commands the window's page invokes by name: JSON arguments in, a
// JSON answer or an error text out. A synchronous command runs on the
// caller's thread; an asynchronous one on a thread of its own, so a command
// that waits (a launch) never holds the caller.
using WindowCommandResult = std::expected<nlohmann::json, std::string>;

class WindowCommands {
public:
    using Handler = std::function<WindowCommandResult(const nlohmann::json& args)>;

    // Adding a name twice is a programming error.
    void add_sync(std::string name, Handler handler);
    void add_async(std::string name, Handler handler);

    bool has(std::string_view name) const;
    // The body registered under `name` and whether it asked for its own
    // thread; nothing for an unknown name.
    struct Registered {
        Handler handler;
        bool async = false;
    };
    std::optional<Registered> lookup(std::string_view name) const;
    // Runs the command; an unknown name answers "unknown command: <name>".
    std::future<WindowCommandResult> invoke(std::string_view name, nlohmann::json args = nullptr) const;

private:
    struct Entry {
        Handler handler;
        bool async = false;
    };
    void add(std::string name, Handler handler, bool async);

    mutable std::mutex mu_;
    std::map<std::string, Entry, std::less<>> commands_;
};

}  // namespace quillo_tauri::platform
