// The scan log, quillo-scan-perf.log beside the application log: timing and
// summary lines of source scans, "{unix seconds} {message}" each.
#pragma once

#include <string_view>

namespace quillo_core {

// Echoes "[quillo] {message}" on standard error and appends one line to the
// scan log (created 0666 before the umask). Never fails: a log that cannot
// be opened or written is skipped.
void scan_log(std::string_view message);

}  // namespace quillo_core
