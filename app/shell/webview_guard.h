// The statistics record of the webview guard, reported by the health route
// and the diagnostics snapshot. Nothing in this program records into it
// yet, so it always reads as the empty form.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace quillo_tauri::shell::webview_guard {

struct CrashStats {
    std::uint64_t count = 0;
    std::optional<std::string> last_kind;
    std::optional<std::string> last_reason;
    std::optional<std::string> last_action;
    std::optional<std::int64_t> last_exit_code;
    std::optional<std::uint64_t> last;
};

struct Stats {
    std::mutex mu;
    std::optional<CrashStats> record;
};

// The process-wide record, empty at start.
Stats& STATS();

// The record as JSON: {"count", "last", "lastAction", "lastExitCode",
// "lastKind", "lastReason"}, absent texts and numbers as null; the empty
// record answers count 0 and nulls.
nlohmann::json stats_json();

}  // namespace quillo_tauri::shell::webview_guard
