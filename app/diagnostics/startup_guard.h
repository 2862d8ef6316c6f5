// The start-up guard of a missing data folder: before the database opens,
// it tells the user the configured data folder is missing and offers to
// report the problem to the help desk. The program quits afterwards either
// way; nothing else runs yet.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

#include "app/diagnostics/webtocase_post.h"
#include "core/support/config.h"

namespace quillo_tauri::platform {
class GuardDialogs;
}

namespace quillo_tauri::server {

enum class GuardOutcome {
    Quit,     // the user did not ask for a report (or cancelled it)
    Sent,     // the help desk took the report
    NotSent,  // the report was asked for and failed
};

// The subject of the report a missing data folder sends.
inline constexpr std::string_view kMissingDataDirSubject = "[Quillo] start-up: data folder missing";

// The start-up facts of a missing data folder: the version, the folder,
// the system and the failure's text, one per line.
std::string missing_data_dir_facts(const std::filesystem::path& dir, std::string_view failure);

// Asks whether to report; when the user does, asks an e-mail address
// (asked again while it is not one, at most three times) and an account of
// what happened (optional, trimmed), sends the report with
// `send_startup_report` and waits for it, then tells the user the outcome.
// Cancelling any question ends the guard without sending.
GuardOutcome guard_missing_data_dir(platform::GuardDialogs& dialogs, const quillo_core::config::HelpDeskConfig& desk,
                                    const std::filesystem::path& dir, std::string_view failure,
                                    std::chrono::milliseconds timeout = kWebToCaseTimeout);

}  // namespace quillo_tauri::server
