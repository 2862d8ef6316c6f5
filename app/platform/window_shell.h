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
#include <cstdint>
#include <deque>
#include <filesystem>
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
    // Shows or hides the main window without bringing it forward: start-up
    // shows it unless the launch asked to run in the background.
    virtual void set_main_window_visible(bool visible) = 0;
    // Runs `job` on the main thread, later; false when the shell refused it
    // (the job then never runs).
    virtual bool run_on_main_thread(std::function<void()> job) = 0;
};

// One monitor as the shell reports it: position and size in physical
// pixels, and its scale factor.
struct MonitorInfo {
    double x = 0, y = 0, width = 0, height = 0;
    double scale = 1.0;
    bool operator==(const MonitorInfo&) const = default;
};

// A window of the shell, by label. Getters answer nothing when the shell
// cannot tell; setters answer whether they took effect.
class ShellWindow {
public:
    virtual ~ShellWindow() = default;
    virtual std::string label() const = 0;
    virtual std::optional<bool> is_minimized() const = 0;
    virtual std::optional<bool> is_fullscreen() const = 0;
    virtual std::optional<bool> is_maximized() const = 0;
    virtual std::optional<double> scale_factor() const = 0;
    // The outer frame's top-left corner and the content size, in whole
    // physical pixels.
    virtual std::optional<std::pair<std::int64_t, std::int64_t>> outer_position() const = 0;
    virtual std::optional<std::pair<std::int64_t, std::int64_t>> inner_size() const = 0;
    // Logical points (physical divided by the scale factor).
    virtual bool set_inner_size(double width, double height) = 0;
    virtual bool set_outer_position(double x, double y) = 0;
    virtual bool maximize() = 0;
    virtual std::optional<MonitorInfo> primary_monitor() const = 0;
    virtual std::vector<MonitorInfo> available_monitors() const = 0;
    // Native watchers, installed for the life of the window; each answers
    // whether it was installed. A live resize calls `handler` with true as
    // it starts and false as it ends.
    virtual bool watch_live_resize(std::function<void(bool started)> handler) = 0;
    // Presses and releases of the mouse's other buttons (numbered from 0:
    // 3 and 4 are back and forward); the handler answers true to swallow
    // the event, false to pass it on.
    virtual bool watch_other_mouse_buttons(std::function<bool(int button, bool released)> handler) = 0;
};

// The headless main window: a virtual window on one 1920 x 1080 monitor at
// scale 1. Tests move, resize and change its states.
class HeadlessWindow final : public ShellWindow {
public:
    explicit HeadlessWindow(std::string label = "main");
    std::string label() const override { return label_; }
    std::optional<bool> is_minimized() const override;
    std::optional<bool> is_fullscreen() const override;
    std::optional<bool> is_maximized() const override;
    std::optional<double> scale_factor() const override;
    std::optional<std::pair<std::int64_t, std::int64_t>> outer_position() const override;
    std::optional<std::pair<std::int64_t, std::int64_t>> inner_size() const override;
    bool set_inner_size(double width, double height) override;
    bool set_outer_position(double x, double y) override;
    bool maximize() override;
    std::optional<MonitorInfo> primary_monitor() const override;
    std::vector<MonitorInfo> available_monitors() const override;

    bool watch_live_resize(std::function<void(bool started)> handler) override;
    bool watch_other_mouse_buttons(std::function<bool(int button, bool released)> handler) override;

    void set_states(bool minimized, bool fullscreen, bool maximized);
    // Tests: native events as the desktop would deliver them. A mouse event
    // answers whether a watcher swallowed it.
    void inject_live_resize(bool started);
    bool inject_other_mouse_button(int button, bool released);
    void set_monitors(std::optional<MonitorInfo> primary, std::vector<MonitorInfo> all);
    void set_scale(double scale);

private:
    mutable std::mutex mu_;
    std::string label_;
    bool minimized_ = false, fullscreen_ = false, maximized_ = false;
    double scale_ = 1.0;
    double x_ = 0, y_ = 0, width_ = 1200, height_ = 800;  // logical
    std::optional<MonitorInfo> primary_;
    std::vector<MonitorInfo> monitors_;
    std::vector<std::function<void(bool)>> live_resize_;
    std::vector<std::function<bool(int, bool)>> mouse_;
};

// The shell's application configuration folder: $XDG_CONFIG_HOME/quillo,
// else ~/.config/quillo; nothing when neither variable gives an absolute
// folder.
std::optional<std::filesystem::path> app_config_dir();

// One call received by the headless shell.
struct ShellCall {
    enum class Kind { Emit, BringForward, Show, Hide };
    Kind kind = Kind::Emit;
    std::string event;        // empty unless Emit
    nlohmann::json payload;   // null unless Emit
};

class HeadlessWindowShell final : public WindowShell {
public:
    // Calls kept for observation; older ones are forgotten.
    static constexpr std::size_t kKeep = 512;

    void emit_event(std::string_view event, const nlohmann::json& payload) override;
    void bring_main_window_forward() override;
    void set_main_window_visible(bool visible) override;
    // Whether the main window is shown now: hidden until start-up shows it,
    // shown once brought forward.
    bool main_window_visible() const;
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
    bool main_visible_ = false;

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
