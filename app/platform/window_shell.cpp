#include "app/platform/window_shell.h"

#include <pthread.h>
#include <stdexcept>

#include <fmt/format.h>

#include "core/support/applog.h"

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
    keep(ShellCall{ShellCall::Kind::BringForward, {}, nullptr});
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
