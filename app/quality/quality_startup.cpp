/*
 * Registers two start-up steps whose callbacks merely hand a job to the blocking pool, so start-up
 * does not wait for the engine to load or the pass to finish.
 */
#include "app/quality/quality_startup.h"

#include "app/runtime/blocking_pool.h"
#include "app/quality/aesthetics_pass.h"
#include "app/quality/focus_pass.h"
#include "app/quality/quality_context.h"
#include "app/runtime/startup_hooks.h"
#include "core/support/applog.h"
#include "core/support/best_effort.h"

namespace quillo_tauri::server {

void register_quality_startup_steps(StartupSteps& steps, const QualityContext& state) {
    add_startup_step(steps, HookPoint::after_state, "focus-advanced engine", [state] {
        state.blocking->spawn([state] { load_focus_engine_at_startup(state); });
    });
    add_startup_step(steps, HookPoint::after_server_bound, "aesthetics pass", [state] {
        state.blocking->spawn([state] {
            // An exception from the pass ends here with a log entry and does not reach the pool.
            try {
                OneShotHold hold("aesthetics");
                run_startup_aesthetics_pass(state);
            } catch (...) {
                quillo_core::log_caught("aesthetics backfill");
            }
        });
    });
}

}  // namespace quillo_tauri::server
