// Start-up steps of the photo quality passes.
#pragma once

#include "app/quality/quality_context.h"

namespace quillo_tauri {
class StartupSteps;
}

namespace quillo_tauri::server {

// Registers on `steps`: loading the installed advanced focus engine once the
// state exists, and the one-shot aesthetics pass once the server is bound.
// Both run on the blocking pool.
void register_quality_startup_steps(StartupSteps& steps, const QualityContext& state);

}  // namespace quillo_tauri::server
