// The window commands that keep a report the help desk did not get: the
// mail link to the support address and the failure's log line.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace quillo_tauri::platform {
class Launcher;
class WindowCommands;
}  // namespace quillo_tauri::platform

namespace quillo_tauri::server {

struct FallbackCommandsContext {
    std::shared_ptr<platform::Launcher> launcher;
    // The help desk's support address (configuration); may be empty.
    std::string support_email;
};

// Opens "mailto:<support>?subject=…&body=…" without waiting: the subject
// without control characters and cut to 200 characters, the body cut to
// 1,500 (its 1,499 first and "…"). Logs the outcome; the error text when
// the mail client could not be started.
std::optional<std::string> open_bug_report_email(const FallbackCommandsContext& ctx, std::string_view subject,
                                                 std::string_view body);

// "[report-bug] <kind> not sent: <failure>", each cut to 200 characters,
// every control character a space first so no text forges a log line.
void log_bug_report_failure(std::string_view kind, std::string_view failure);

// Registers "open_bug_report_email" and "log_bug_report_failure".
void register_report_fallback_commands(platform::WindowCommands& commands, FallbackCommandsContext ctx);

}  // namespace quillo_tauri::server
