/*
 * Runs the dialogue shown when the data folder is missing, one blocking question after another,
 * and ends in a single outcome. The user first chooses between reporting and quitting, then gives
 * an address and an account, and only then is anything posted. Each cancelled question returns at
 * once, so no partial report leaves the machine.
 */
#include "app/diagnostics/startup_guard.h"

#include <fmt/format.h>

#include "app/diagnostics/startup_report.h"
#include "app/platform/guard_dialogs.h"
#include "core/diagnostics/report_body.h"
#include "core/diagnostics/tickets.h"
#include "core/text/text.h"

namespace quillo_tauri::server {

namespace dg = quillo_core::diagnostics;
namespace tx = quillo_core::taxonomy;

namespace {

constexpr std::string_view kTitle = "Quillo";
constexpr std::string_view kReportTitle = "Report the problem";
// A dialog that keeps answering something that is no address must not
// hold start-up forever.
constexpr int kEmailTries = 3;

// Settled at compile time: it names the architecture the program was built for, which can differ
// from the machine's own.
std::string_view build_arch() {
#if defined(__aarch64__)
    return "aarch64";
#else
    return "x86_64";
#endif
}

}  // namespace

std::string missing_data_dir_facts(const std::filesystem::path& dir, std::string_view failure) {
    return fmt::format(
        "Quillo {} could not start: its data folder is missing.\n"
        "Data folder: {}\n"
        "System: {} ({})\n"
        "Error: {}\n",
        dg::app_version(), tx::utf8_lossy(dir.string()), dg::os_version_for_report(), build_arch(), failure);
}

GuardOutcome guard_missing_data_dir(platform::GuardDialogs& dialogs, const quillo_core::config::HelpDeskConfig& desk,
                                    const std::filesystem::path& dir, std::string_view failure,
                                    std::chrono::milliseconds timeout) {
    const std::string message = fmt::format(
        "The data folder {} is missing. If it is on a disk that is not connected, connect the disk and start "
        "Quillo again.",
        tx::utf8_lossy(dir.string()));
    if (!dialogs.ask_choice(kTitle, message, "Report the problem…", "Quit")) return GuardOutcome::Quit;

    std::string email;
    for (int tries = 0;; ++tries) {
        // Checked before asking: passes 0, 1 and 2 each put the question, and after a third bad
        // answer the user is told so and the fourth pass quits.
        if (tries == kEmailTries) return GuardOutcome::Quit;
        auto typed = dialogs.ask_text(kReportTitle, "Your e-mail address, so that the help desk can answer you:");
        if (!typed) return GuardOutcome::Quit;
        // Trimmed before the check, so spaces pasted around an address do not cost a try, and the
        // trimmed form is what gets sent.
        email = std::string(tx::trim_unicode(*typed));
        if (dg::plausible_email(email)) break;
        dialogs.tell(kReportTitle, fmt::format("\"{}\" is not an e-mail address.", email));
    }
    auto words = dialogs.ask_text(kReportTitle, "What happened? (optional)");
    // Only a missing value is a cancel; an empty answer goes on, since the account is optional.
    if (!words) return GuardOutcome::Quit;

    auto sent = send_startup_report(desk, kMissingDataDirSubject, email, tx::trim_unicode(*words),
                                    missing_data_dir_facts(dir, failure), timeout);
    if (sent) {
        dialogs.tell(kTitle, "The report was sent. Thank you.");
        return GuardOutcome::Sent;
    }
    dialogs.tell(kTitle, fmt::format("The report was not sent: {}", sent.error()));
    return GuardOutcome::NotSent;
}

}  // namespace quillo_tauri::server
