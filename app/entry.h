// Process entry: launch modes, start-up order and shutdown.
#pragma once

namespace quillo_tauri {

// Runs the application; returns the process exit status.
int run(int argc, char** argv);

}  // namespace quillo_tauri
