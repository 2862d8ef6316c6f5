/*
 * Runs a background thread that samples the power settings, the window focus and the batch state,
 * and sets both assertions from them. Nothing notifies it of a change, so a new value takes effect
 * at the next pass.
 */
#include "app/shell/app_nap.h"

#include <condition_variable>
#include <mutex>

#include "core/support/applog.h"

namespace quillo_tauri::shell::app_nap {

void reconcile(Assertions& a, const PowerInputs& in) {
    const bool low_power = in.low_power_in_background && in.low_power_in_background->get();
    const bool keep_awake = in.keep_awake_during_analysis && in.keep_awake_during_analysis->get();
    // An absent focus flag counts as focused, which keeps RESPONSIVE held, while the other absent
    // inputs count as off.
    const bool focused = !in.window_focused || in.window_focused->load();
    const bool active = in.batch_active && in.batch_active();
    a.RESPONSIVE.set(focused || !low_power, kResponsiveOptions, kResponsiveReason);
    a.KEEP_AWAKE.set(keep_awake && active, kKeepAwakeOptions, kKeepAwakeReason);
}

PowerReconciler::PowerReconciler(std::shared_ptr<Assertions> assertions, PowerInputs inputs,
                                 std::chrono::milliseconds period)
    : thread_([assertions = std::move(assertions), inputs = std::move(inputs), period](std::stop_token stop) {
          pthread_setname_np(pthread_self(), "power-reconcile");
          std::mutex mu;
          std::condition_variable_any cv;
          while (!stop.stop_requested()) {
              try {
                  reconcile(*assertions, inputs);
              } catch (const std::exception& e) {
                  quillo_core::applog::durable(std::string("power reconciler: ") + e.what());
              }
              std::unique_lock lk(mu);
              // The predicate is always false, so only the period or a stop request ends the wait.
              // The stop wakes it at once, which keeps destruction from lasting a full period.
              cv.wait_for(lk, stop, period, [] { return false; });
          }
      }) {}

std::unique_ptr<PowerReconciler> spawn_power_reconciler(std::shared_ptr<Assertions> assertions, PowerInputs inputs,
                                                        std::chrono::milliseconds period) {
    return std::make_unique<PowerReconciler>(std::move(assertions), std::move(inputs), period);
}

}  // namespace quillo_tauri::shell::app_nap
