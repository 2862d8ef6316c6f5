// Named points of the start-up sequence where subsystems plug their steps.
//
// The process entry makes one StartupSteps and hands it to the registration
// functions it calls first; a subsystem registers its step there before
// `run` reaches the point. Steps of one point run in registration order. A
// failing step is logged and start-up goes on, as the application does for
// every optional part (models, backfills, watchdogs).
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace quillo_tauri {

enum class HookPoint {
    after_state,        // the server state exists; the HTTP server is not bound yet
    after_server_bound, // long-lived tasks and one-shot passes start here
};

// A step keeps what it works on itself: the registration hands it its area's
// context.
using StartupStep = std::function<void()>;

// The registered steps of one start-up, and the probe that tells whether an
// analysis batch is running. Thread-safe.
class StartupSteps {
public:
    friend void add_startup_step(StartupSteps& steps, HookPoint point, std::string name, StartupStep step);
    friend void run_startup_steps(const StartupSteps& steps, HookPoint point);
    friend void set_analysis_running_probe(StartupSteps& steps, std::function<bool()> probe);
    friend bool analysis_running(const StartupSteps& steps);

private:
    struct Step {
        HookPoint point;
        std::string name;
        StartupStep fn;
    };
    mutable std::mutex mu_;
    std::vector<Step> steps_;
    std::function<bool()> probe_;
};

void add_startup_step(StartupSteps& steps, HookPoint point, std::string name, StartupStep step);
void run_startup_steps(const StartupSteps& steps, HookPoint point);

// Whether an analysis batch is running: an exit request is then held back
// until the user confirms. Set by the batch machinery; false until then.
void set_analysis_running_probe(StartupSteps& steps, std::function<bool()> probe);
bool analysis_running(const StartupSteps& steps);

// Taken first by every one-shot pass that runs after the bind and kept for
// the pass's length. With the development override QUILLO_HOLD_ONE_SHOT
// naming a file, the pass waits until that file exists, and durable lines
// say when it was held, released and finished, so the program can be
// watched serving while a pass has not run yet. Without it, nothing waits
// and nothing is logged.
class OneShotHold {
public:
    explicit OneShotHold(std::string_view name);
    ~OneShotHold();
    OneShotHold(const OneShotHold&) = delete;
    OneShotHold& operator=(const OneShotHold&) = delete;

private:
    std::string name_;  // empty without the override
};

}  // namespace quillo_tauri
