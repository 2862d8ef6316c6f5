// The power reconciler: every 2 seconds it brings the two activity
// assertions in line with the power settings, the main window's focus and
// the analysis batch.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "app/platform/power_assertion.h"
#include "core/support/guarded.h"

namespace quillo_tauri::shell::app_nap {

inline constexpr std::uint64_t kResponsiveOptions = 0xEFFFFF;
inline constexpr std::uint64_t kKeepAwakeOptions = 0xFFFFFF;
inline constexpr std::string_view kResponsiveReason = "Quillo local inference server";
inline constexpr std::string_view kKeepAwakeReason = "Quillo is analyzing photos";

struct Assertions {
    platform::Assertion RESPONSIVE;
    platform::Assertion KEEP_AWAKE;
    explicit Assertions(const std::shared_ptr<platform::PowerBackend>& backend)
        : RESPONSIVE(backend), KEEP_AWAKE(backend) {}
};

// The reconciler's inputs, shared with the server state.
struct PowerInputs {
    std::shared_ptr<const quillo_core::Guarded<bool>> keep_awake_during_analysis;
    std::shared_ptr<const quillo_core::Guarded<bool>> low_power_in_background;
    std::shared_ptr<const std::atomic<bool>> window_focused;
    // Whether a batch is running or paused.
    std::function<bool()> batch_active;
};

// One pass: RESPONSIVE held unless the window is in the background with
// low power on; KEEP_AWAKE held while keep-awake is on and a batch is active.
void reconcile(Assertions& a, const PowerInputs& in);

// Runs a pass at once, then one every `period`, until destroyed.
class PowerReconciler {
public:
    PowerReconciler(std::shared_ptr<Assertions> assertions, PowerInputs inputs,
                    std::chrono::milliseconds period = std::chrono::seconds(2));

private:
    std::jthread thread_;
};

std::unique_ptr<PowerReconciler> spawn_power_reconciler(std::shared_ptr<Assertions> assertions, PowerInputs inputs,
                                                        std::chrono::milliseconds period = std::chrono::seconds(2));

}  // namespace quillo_tauri::shell::app_nap
