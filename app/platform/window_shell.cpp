#include "app/platform/window_shell.h"

#include <pthread.h>

#include <cmath>
#include <cstdlib>
#include <stdexcept>

#include <fmt/format.h>

#include "core/support/applog.h"
#include "core/support/float_cast.h"

namespace quillo_tauri::platform {

using quillo_core::applog::write_stderr;

void HeadlessWindowShell::emit_event(std::string_view event, const nlohmann::json& payload) {
    // Replacement keeps a payload with broken UTF-8 loggable instead of throwing.
    std::string text = payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    write_stderr(fmt::format("[window] {} {}\n", event, text));
    keep(ShellCall{ShellCall::Kind::Emit, std::string(event), payload});
}

void HeadlessWindowShell::bring_main_window_forward() {
    write_stderr("[window] main window brought forward\n");
    {
        std::lock_guard lk(mu_);
        main_visible_ = true;
    }
    keep(ShellCall{ShellCall::Kind::BringForward, {}, nullptr});
}

void HeadlessWindowShell::set_main_window_visible(bool visible) {
    write_stderr(visible ? "[window] main window shown\n" : "[window] main window hidden\n");
    {
        std::lock_guard lk(mu_);
        main_visible_ = visible;
    }
    keep(ShellCall{visible ? ShellCall::Kind::Show : ShellCall::Kind::Hide, {}, nullptr});
}

bool HeadlessWindowShell::main_window_visible() const {
    std::lock_guard lk(mu_);
    return main_visible_;
}

bool HeadlessWindowShell::run_on_main_thread(std::function<void()> job) {
    std::lock_guard lk(jobs_mu_);
    if (refuse_jobs_ || !job) return false;
    jobs_.push_back(std::move(job));
    if (!main_.joinable()) {
        main_ = std::jthread([this](std::stop_token stop) {
            pthread_setname_np(pthread_self(), "shell-main");
            for (;;) {
                std::function<void()> next;
                {
                    std::unique_lock lk(jobs_mu_);
                    jobs_cv_.wait(lk, [&] { return stop.stop_requested() || !jobs_.empty(); });
                    if (jobs_.empty()) return;
                    next = std::move(jobs_.front());
                    jobs_.pop_front();
                }
                try {
                    next();
                } catch (const std::exception& e) {
                    quillo_core::applog::durable(fmt::format("main-thread job failed: {}", e.what()));
                } catch (...) {
                    quillo_core::applog::durable("main-thread job failed");
                }
            }
        });
    }
    jobs_cv_.notify_all();
    return true;
}

void HeadlessWindowShell::refuse_main_thread_jobs(bool refuse) {
    std::lock_guard lk(jobs_mu_);
    refuse_jobs_ = refuse;
}

HeadlessWindowShell::~HeadlessWindowShell() {
    if (main_.joinable()) {
        {
            std::lock_guard lk(jobs_mu_);
            main_.request_stop();
        }
        jobs_cv_.notify_all();
        main_.join();
    }
}

void HeadlessWindowShell::keep(ShellCall call) {
    {
        std::lock_guard lk(mu_);
        calls_.push_back(std::move(call));
        while (calls_.size() > kKeep) calls_.pop_front();
    }
    cv_.notify_all();
}

std::vector<ShellCall> HeadlessWindowShell::calls() const {
    std::lock_guard lk(mu_);
    return {calls_.begin(), calls_.end()};
}

std::vector<nlohmann::json> HeadlessWindowShell::payloads_of(std::string_view event) const {
    std::lock_guard lk(mu_);
    std::vector<nlohmann::json> out;
    for (const auto& c : calls_)
        if (c.kind == ShellCall::Kind::Emit && c.event == event) out.push_back(c.payload);
    return out;
}

bool HeadlessWindowShell::wait_until(const std::function<bool(const std::vector<ShellCall>&)>& pred,
                                     std::chrono::milliseconds timeout) const {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, timeout, [&] { return pred(std::vector<ShellCall>(calls_.begin(), calls_.end())); });
}

void HeadlessWindowShell::clear() {
    std::lock_guard lk(mu_);
    calls_.clear();
}

// ------------------------------------------------------------ HeadlessWindow

HeadlessWindow::HeadlessWindow(std::string label) : label_(std::move(label)) {
    primary_ = MonitorInfo{0, 0, 1920, 1080, 1.0};
    monitors_ = {*primary_};
}

std::optional<bool> HeadlessWindow::is_minimized() const {
    std::lock_guard lk(mu_);
    return minimized_;
}
std::optional<bool> HeadlessWindow::is_fullscreen() const {
    std::lock_guard lk(mu_);
    return fullscreen_;
}
std::optional<bool> HeadlessWindow::is_maximized() const {
    std::lock_guard lk(mu_);
    return maximized_;
}
std::optional<double> HeadlessWindow::scale_factor() const {
    std::lock_guard lk(mu_);
    return scale_;
}
std::optional<std::pair<std::int64_t, std::int64_t>> HeadlessWindow::outer_position() const {
    std::lock_guard lk(mu_);
    return std::pair{quillo_core::float_cast::to_i64(std::round(x_ * scale_)), quillo_core::float_cast::to_i64(std::round(y_ * scale_))};
}
std::optional<std::pair<std::int64_t, std::int64_t>> HeadlessWindow::inner_size() const {
    std::lock_guard lk(mu_);
    return std::pair{quillo_core::float_cast::to_i64(std::round(width_ * scale_)), quillo_core::float_cast::to_i64(std::round(height_ * scale_))};
}
bool HeadlessWindow::set_inner_size(double width, double height) {
    std::lock_guard lk(mu_);
    width_ = width;
    height_ = height;
    return true;
}
bool HeadlessWindow::set_outer_position(double x, double y) {
    std::lock_guard lk(mu_);
    x_ = x;
    y_ = y;
    return true;
}
bool HeadlessWindow::watch_live_resize(std::function<void(bool)> handler) {
    std::lock_guard lk(mu_);
    live_resize_.push_back(std::move(handler));
    return true;
}
bool HeadlessWindow::watch_other_mouse_buttons(std::function<bool(int, bool)> handler) {
    std::lock_guard lk(mu_);
    mouse_.push_back(std::move(handler));
    return true;
}
void HeadlessWindow::inject_live_resize(bool started) {
    std::vector<std::function<void(bool)>> handlers;
    {
        std::lock_guard lk(mu_);
        handlers = live_resize_;
    }
    for (const auto& h : handlers) h(started);
}
bool HeadlessWindow::inject_other_mouse_button(int button, bool released) {
    std::vector<std::function<bool(int, bool)>> handlers;
    {
        std::lock_guard lk(mu_);
        handlers = mouse_;
    }
    for (const auto& h : handlers)
        if (h(button, released)) return true;
    return false;
}
bool HeadlessWindow::maximize() {
    std::lock_guard lk(mu_);
    maximized_ = true;
    return true;
}
std::optional<MonitorInfo> HeadlessWindow::primary_monitor() const {
    std::lock_guard lk(mu_);
    return primary_;
}
std::vector<MonitorInfo> HeadlessWindow::available_monitors() const {
    std::lock_guard lk(mu_);
    return monitors_;
}
void HeadlessWindow::set_states(bool minimized, bool fullscreen, bool maximized) {
    std::lock_guard lk(mu_);
    minimized_ = minimized;
    fullscreen_ = fullscreen;
    maximized_ = maximized;
}
void HeadlessWindow::set_monitors(std::optional<MonitorInfo> primary, std::vector<MonitorInfo> all) {
    std::lock_guard lk(mu_);
    primary_ = primary;
    monitors_ = std::move(all);
}
void HeadlessWindow::set_scale(double scale) {
    std::lock_guard lk(mu_);
    scale_ = scale;
}

std::optional<std::filesystem::path> app_config_dir() {
    namespace fs = std::filesystem;
    if (const char* x = std::getenv("XDG_CONFIG_HOME"); x != nullptr && fs::path(x).is_absolute())
        return fs::path(x) / "quillo";
    if (const char* h = std::getenv("HOME"); h != nullptr && fs::path(h).is_absolute())
        return fs::path(h) / ".config" / "quillo";
    return std::nullopt;
}

// ------------------------------------------------------------ WindowCommands

void WindowCommands::add(std::string name, Handler handler, bool async) {
    std::lock_guard lk(mu_);
    const bool fresh = commands_.emplace(std::move(name), Entry{std::move(handler), async}).second;
    if (!fresh) throw std::logic_error("window command registered twice");
}

void WindowCommands::add_sync(std::string name, Handler handler) { add(std::move(name), std::move(handler), false); }

void WindowCommands::add_async(std::string name, Handler handler) { add(std::move(name), std::move(handler), true); }

bool WindowCommands::has(std::string_view name) const {
    std::lock_guard lk(mu_);
    return commands_.find(name) != commands_.end();
}

std::optional<WindowCommands::Registered> WindowCommands::lookup(std::string_view name) const {
    std::lock_guard lk(mu_);
    auto it = commands_.find(name);
    if (it == commands_.end()) return std::nullopt;
    return Registered{it->second.handler, it->second.async};
}

namespace {

WindowCommandResult run_command(const WindowCommands::Handler& handler, const nlohmann::json& args) {
    try {
        return handler(args);
    } catch (const std::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
}

}  // namespace

std::future<WindowCommandResult> WindowCommands::invoke(std::string_view name, nlohmann::json args) const {
    Entry entry;
    {
        std::lock_guard lk(mu_);
        auto it = commands_.find(name);
        if (it == commands_.end()) {
            std::promise<WindowCommandResult> p;
            p.set_value(std::unexpected("unknown command: " + std::string(name)));
            return p.get_future();
        }
        entry = it->second;
    }
    if (entry.async)
        return std::async(std::launch::async,
                          [h = std::move(entry.handler), args = std::move(args)] { return run_command(h, args); });
    std::promise<WindowCommandResult> p;
    p.set_value(run_command(entry.handler, args));
    return p.get_future();
}

}  // namespace quillo_tauri::platform
