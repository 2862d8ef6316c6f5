/*
 * Keeps the steps and the probe registered for start-up and runs the steps of one hook point on
 * request. Registration and lookup share mu_, while steps and probe are called as copies outside
 * it. OneShotHold can stop a pass at its start until a given file appears.
 */
#include "app/runtime/startup_hooks.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include <fmt/format.h>

#include "core/support/applog.h"
#include "core/support/best_effort.h"

namespace quillo_tauri {

void add_startup_step(StartupSteps& steps, HookPoint point, std::string name, StartupStep step) {
    std::lock_guard lock(steps.mu_);
    steps.steps_.push_back({point, std::move(name), std::move(step)});
}

void run_startup_steps(const StartupSteps& steps, HookPoint point) {
    // Running copies lets a step register further steps without deadlock; one added for this same
    // point during the run waits for the next call.
    std::vector<StartupSteps::Step> todo;
    {
        std::lock_guard lock(steps.mu_);
        for (const auto& s : steps.steps_)
            if (s.point == point) todo.push_back(s);
    }
    for (const auto& s : todo) {
        try {
            s.fn();
        } catch (...) {
            quillo_core::log_caught("startup step " + s.name + " failed");
        }
    }
}

void set_analysis_running_probe(StartupSteps& steps, std::function<bool()> p) {
    std::lock_guard lock(steps.mu_);
    steps.probe_ = std::move(p);
}

bool analysis_running(const StartupSteps& steps) {
    std::function<bool()> p;
    {
        std::lock_guard lock(steps.mu_);
        p = steps.probe_;
    }
    return p && p();
}

OneShotHold::OneShotHold(std::string_view name) {
    const char* gate = std::getenv("QUILLO_HOLD_ONE_SHOT");
    // With the variable unset or empty, name_ stays empty, which also keeps the destructor silent.
    if (!gate || !*gate) return;
    name_ = name;
    const std::filesystem::path release(gate);
    quillo_core::applog::durable(fmt::format("startup: one-shot pass {} held until {} exists", name_, release.string()));
    // With an error code the check does not throw; a failed one counts as not there yet, and the
    // loop looks again 20 ms later.
    std::error_code ec;
    while (!std::filesystem::exists(release, ec)) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    quillo_core::applog::durable(fmt::format("startup: one-shot pass {} released", name_));
}

OneShotHold::~OneShotHold() {
    if (!name_.empty()) quillo_core::applog::durable(fmt::format("startup: one-shot pass {} finished", name_));
}

}  // namespace quillo_tauri
