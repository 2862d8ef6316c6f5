// Running a dialog program (zenity) before or beside the window shell:
// whether a display is there to show it, and one run of the program from
// its argument vector (no shell) with its standard output read.
#pragma once

#include <string>
#include <vector>

namespace quillo_tauri::platform {

// DISPLAY or WAYLAND_DISPLAY is set and not empty.
bool has_display();

struct DialogRun {
    int exit_code = -1;  // -1: it did not start or ended by a signal
    std::string out;     // its standard output
};

// Starts `args` (program path first), reads its standard output and waits.
DialogRun run_dialog(const std::vector<std::string>& args);

}  // namespace quillo_tauri::platform
