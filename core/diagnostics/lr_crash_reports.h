// The crash reports macOS leaves for Lightroom Classic and for this program:
// finding the recent ones of one application and condensing one into a small
// summary (the crashed thread, its top frames, the exception, and flags for
// crash signatures we already know). Nothing here fails: unreadable folders,
// files and members only make the answer smaller.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace quillo_core::diagnostics::lr_crash_reports {

inline constexpr std::string_view kLightroomPrefix = "Adobe Lightroom Classic-";
inline constexpr std::string_view kQuilloPrefix = "Quillo-";
// Reports older than this are no longer looked at.
inline constexpr std::chrono::seconds kMaxAge{2'592'000};
// A report larger than this is passed over without being read.
inline constexpr std::uintmax_t kMaxReportBytes = 5'242'880;

// The ".ips" files of one application (case-sensitive prefix) in
// ~/Library/Logs/DiagnosticReports and its Retired folder, modified in the
// last 30 days, newest first (equal times keep their listing order).
std::vector<std::filesystem::path> recent_ips_files(std::string_view prefix);
// The same with the clock given.
std::vector<std::filesystem::path> recent_ips_files(std::string_view prefix,
                                                    std::chrono::system_clock::time_point now);

struct CrashReport {
    std::string text;
    std::string file_name;
};
// The newest report that is at most 5 MiB, UTF-8 and a crash report that
// parse_ips accepts.
std::optional<CrashReport> newest_crash_report(std::string_view prefix);

// The summary of one report (its members sorted by name), or nothing when the
// text is not a crash report.
std::optional<nlohmann::json> parse_ips(std::string_view text, std::string_view file_name);

}  // namespace quillo_core::diagnostics::lr_crash_reports
