// Last words of a dying process: an uncaught exception or a fatal signal
// writes a line beginning "PANIC at " to the durable log, so the next
// start (and a problem report) can tell that the previous run crashed.
#pragma once

#include <string>

namespace quillo_tauri {

// Installs the terminate handler and the fatal-signal handlers. The log
// file path is resolved now, because a signal handler may not allocate.
void install_panic_hook();

// The text the terminate handler writes for the current exception (tests).
std::string panic_line_for_current_exception();

}  // namespace quillo_tauri
