/*
 * Covers the startup step registry and the probe that tells whether an analysis is running. Steps
 * are stored with a hook point and run only when that point is called, in the order they were
 * added, with an exception confined to the step that threw it.
 */
#include "app/runtime/startup_hooks.h"

#include <stdexcept>

#include <gtest/gtest.h>

using namespace quillo_tauri;

namespace {

TEST(StartupHooks, StepsRunAtTheirPointInOrderAndAFailureDoesNotStopTheRest) {
    std::vector<std::string> ran;
    StartupSteps steps;
    add_startup_step(steps, HookPoint::after_server_bound, "a", [&] { ran.push_back("a"); });
    add_startup_step(steps, HookPoint::after_state, "x", [&] { ran.push_back("x"); });
    // Sits between a and b, so b can only appear in the result if the failure was contained.
    add_startup_step(steps, HookPoint::after_server_bound, "boom", [&] { throw std::runtime_error("no model"); });
    add_startup_step(steps, HookPoint::after_server_bound, "b", [&] { ran.push_back("b"); });
    run_startup_steps(steps, HookPoint::after_server_bound);
    EXPECT_EQ(ran, (std::vector<std::string>{"a", "b"}));
    run_startup_steps(steps, HookPoint::after_state);
    EXPECT_EQ(ran.back(), "x");
}

TEST(StartupHooks, AnalysisProbeDecidesWhetherExitIsHeldBack) {
    StartupSteps steps;
    EXPECT_FALSE(analysis_running(steps));
    bool running = true;
    // Captures the variable by reference: the probe is called anew for each question, so a change
    // shows at once.
    set_analysis_running_probe(steps, [&] { return running; });
    EXPECT_TRUE(analysis_running(steps));
    running = false;
    EXPECT_FALSE(analysis_running(steps));
    running = true;
    set_analysis_running_probe(steps, {});
    EXPECT_FALSE(analysis_running(steps));  // a cleared probe reads as not running
}

}  // namespace
