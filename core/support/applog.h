// The durable application log: lines that must survive a crash.
//
// `durable` echoes "[quillo] <msg>" on standard error and appends
// "<UTC timestamp> [quillo] <msg>" to quillo.log in the log folder. Past
// 2,097,151 bytes the file is moved aside to quillo.log.1, the earlier ones
// moving on to .2 … .5 (the oldest is dropped). Logging never fails towards
// the caller: a log that cannot be written is skipped.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace quillo_core::applog {

// Size past which quillo.log is moved aside to quillo.log.1.
inline constexpr std::uintmax_t kRotateAbove = 2'097'151;
// How many moved-aside generations (quillo.log.1 … .5) are kept.
inline constexpr int kRotatedKept = 5;

void durable(std::string_view msg);
// Writes the text to standard error in as few write calls as it takes (one,
// as a rule, so concurrent lines stay whole); a failing write ends it.
void write_stderr(std::string_view text);
// The file line only, without the echo on standard error.
void durable_only(std::string_view msg);
// Each message as a durable_only line, all of them flushed to disk at once.
void durable_only_lines(std::span<const std::string> msgs);

// "2024-05-01T10:00:00Z" for now, or for the given Unix seconds (times
// before the epoch read as the epoch).
std::string utc_timestamp();
std::string utc_timestamp_at(std::int64_t unix_secs);

// quillo.log in the log folder, or none when it cannot be determined.
std::optional<std::filesystem::path> log_path();
// quillo-perf.log and quillo-scan-perf.log beside it.
std::optional<std::filesystem::path> perf_log_path();
std::optional<std::filesystem::path> scan_perf_log_path();

// Appends one line to a log file under the log mutex (creating its folder),
// rotating past kRotateAbove when asked. `sync` flushes the line to disk,
// for lines that must survive a crash; timing logs skip it. Never fails
// towards the caller.
void append_line(const std::filesystem::path& file, std::string_view line, bool rotate, bool sync = true);

}  // namespace quillo_core::applog
