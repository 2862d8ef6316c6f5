// The scan log, quillo-scan-perf.log beside the application log: timing and
// summary lines of source scans, "{unix seconds} {message}" each.
#pragma once

#include <string>
#include <string_view>

namespace quillo_core {

// Echoes "[quillo] {message}" on standard error and appends one line to the
// scan log (created 0666 before the umask). Never fails: a log that cannot
// be opened or written is skipped.
void scan_log(std::string_view message);

// A text in double quotes with quotes, backslashes and control characters
// escaped: how source names appear in scan and durable log lines.
std::string debug_quoted(std::string_view s);

}  // namespace quillo_core
