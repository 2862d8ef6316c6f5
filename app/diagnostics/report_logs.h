// The log entries of a report bundle: the plug-in's log, the newest crash
// reports, the application's, performance and request logs, each capped.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <vector>

#include "app/http/request_journal.h"
#include "app/runtime/blocking_pool.h"
#include "core/diagnostics/zip_bundle.h"

namespace quillo_tauri::server {

// What a report keeps of each log file: its last 128 KiB.
inline constexpr std::size_t kReportLogTailBytes = 131'072;
// How long a report waits for its logs.
inline constexpr std::chrono::milliseconds kReportLogsTimeout{5'000};

// "quillo-app.log" with the last 128 KiB of the durable log; none without
// a log path or when it cannot be read.
std::optional<quillo_core::diagnostics::ZipEntry> read_app_log_tail();

// In order, each only when its source can be read: "quillo-plugin.log"
// (the first of ~/Documents and ~/OneDrive/Documents that exists),
// the newest Lightroom Classic crash report, the newest crash report of
// this program, "quillo-app.log", "quillo-perf.log", and always
// "quillo-requests.log" from the request journal. Blocking file reads.
std::vector<quillo_core::diagnostics::ZipEntry> report_log_files(
    const request_journal::RequestJournal& journal);

// report_log_files on the blocking pool, waited for at most `timeout`; an
// empty list when it is late or fails. A late read is abandoned, not
// interrupted: it finishes on its own and its result is dropped.
std::vector<quillo_core::diagnostics::ZipEntry> read_report_log_files_bounded(
    BlockingPool& pool, std::shared_ptr<const request_journal::RequestJournal> journal,
    std::chrono::milliseconds timeout = kReportLogsTimeout);

}  // namespace quillo_tauri::server
