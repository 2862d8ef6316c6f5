// The window commands that keep a report the help desk did not get: the
// mail link to the support address and the failure's log line.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/diagnostics/report_archive.h"

namespace quillo_tauri::platform {
class Launcher;
class SavePanel;
class WindowCommands;
}  // namespace quillo_tauri::platform

namespace quillo_tauri::server {

struct FallbackCommandsContext {
    std::shared_ptr<platform::Launcher> launcher;
    // The help desk's support address (configuration); may be empty.
    std::string support_email;
    std::shared_ptr<platform::SavePanel> save_panel;
    // What a saved report gathers from the running program, asked for at
    // the time of the save (the port and token are fixed by then).
    std::function<FallbackCollectionContext()> collection;
};

// The report of a window command's "report" argument (keys "kind",
// "title", "description", "email", "failure", "reportId", "attachments").
quillo_core::diagnostics::report_fallback::FallbackReport fallback_report_of(const nlohmann::json& report);

// The path a forced ".zip" leads to: the chosen path when its extension is
// ".zip" in any case; else the path with its extension made ".zip", and,
// when a file is there already (one the panel never asked about),
// "<stem>-2.zip", "<stem>-3.zip", … whichever is free first.
std::filesystem::path zip_path_for(const std::filesystem::path& chosen);

// Asks the save panel where to keep the report ("fileName", ".zip" added
// unless it ends so), builds its archive and writes it through a temporary
// sibling and a rename, so an existing file is replaced whole or kept.
// Answers the saved path, "" when the user cancelled, or the error text;
// logs "[report-bug] fallback: saved locally (<failure>) · <outcome>" once
// an archive was attempted.
std::expected<std::string, std::string> save_bug_report(const FallbackCommandsContext& ctx,
                                                        const quillo_core::diagnostics::report_fallback::FallbackReport& report,
                                                        std::string_view file_name);

// Opens "mailto:<support>?subject=…&body=…" without waiting: the subject
// without control characters and cut to 200 characters, the body cut to
// 1,500 (its 1,499 first and "…"). Logs the outcome; the error text when
// the mail client could not be started.
std::optional<std::string> open_bug_report_email(const FallbackCommandsContext& ctx, std::string_view subject,
                                                 std::string_view body);

// "[report-bug] <kind> not sent: <failure>", each cut to 200 characters,
// every control character a space first so no text forges a log line.
void log_bug_report_failure(std::string_view kind, std::string_view failure);

// Registers "save_bug_report", "open_bug_report_email" and "log_bug_report_failure".
void register_report_fallback_commands(platform::WindowCommands& commands, FallbackCommandsContext ctx);

}  // namespace quillo_tauri::server
