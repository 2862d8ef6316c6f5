#include "app/runtime/startup_hooks.h"

#include <mutex>
#include <vector>

#include "core/support/applog.h"
#include "core/support/best_effort.h"

namespace quillo_tauri {

namespace {

struct Step {
    HookPoint point;
    std::string name;
    StartupStep fn;
};

std::mutex g_mu;
std::vector<Step>& steps() {
    static std::vector<Step> s;
    return s;
}
std::function<bool()>& probe() {
    static std::function<bool()> p;
    return p;
}

}  // namespace

void add_startup_step(HookPoint point, std::string name, StartupStep step) {
    std::lock_guard lock(g_mu);
    steps().push_back({point, std::move(name), std::move(step)});
}

void run_startup_steps(HookPoint point, const server::ServerState& state) {
    std::vector<Step> todo;
    {
        std::lock_guard lock(g_mu);
        for (const auto& s : steps())
            if (s.point == point) todo.push_back(s);
    }
    for (const auto& s : todo) {
        try {
            s.fn(state);
        } catch (...) {
            quillo_core::log_caught("startup step " + s.name + " failed");
        }
    }
}

void set_analysis_running_probe(std::function<bool()> p) {
    std::lock_guard lock(g_mu);
    probe() = std::move(p);
}

bool analysis_running() {
    std::function<bool()> p;
    {
        std::lock_guard lock(g_mu);
        p = probe();
    }
    return p && p();
}

}  // namespace quillo_tauri
