// The report of a program that cannot start (its data folder is missing):
// the case form with the start-up facts, and a bundle of the facts and the
// application log's tail. Nothing else runs yet, so nothing else is sent.
#pragma once

#include <chrono>
#include <expected>
#include <string>
#include <string_view>

#include "app/diagnostics/webtocase_post.h"
#include "core/support/config.h"

namespace quillo_tauri::server {

// Posts the report and waits for the answer; the failure's display text
// ("Zoho returned 500", the client's message). Logs
// "[startup-report] zoho accepted" or "… zoho error: <text>".
std::expected<void, std::string> send_startup_report(const quillo_core::config::HelpDeskConfig& desk,
                                                     std::string_view subject, std::string_view email,
                                                     std::string_view what_happened, std::string_view report_text,
                                                     std::chrono::milliseconds timeout = kWebToCaseTimeout);

}  // namespace quillo_tauri::server
