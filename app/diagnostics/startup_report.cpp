/*
 * Turns the start-up facts into a help desk case and posts it in the calling thread. The facts
 * travel twice, in the description and as a file in the attached archive, next to the application
 * log's tail when that can be read.
 */
#include "app/diagnostics/startup_report.h"

#include <fmt/format.h>

#include "app/diagnostics/report_logs.h"
#include "core/diagnostics/report_body.h"
#include "core/diagnostics/tickets.h"
#include "core/diagnostics/zip_bundle.h"
#include "core/support/applog.h"
#include "core/text/text.h"

namespace quillo_tauri::server {

namespace dg = quillo_core::diagnostics;
namespace tx = quillo_core::taxonomy;

std::expected<void, std::string> send_startup_report(const quillo_core::config::HelpDeskConfig& desk,
                                                     std::string_view subject, std::string_view email,
                                                     std::string_view what_happened, std::string_view report_text,
                                                     std::chrono::milliseconds timeout) {
    const auto version = dg::os_version();
    std::string description = dg::report_description_base(what_happened, version);
    description += "\n\n";
    description += report_text;
    // The cut comes after the facts are appended, so the limit covers the whole text and an
    // overlong account pushes out the facts first. The bundle below still carries them uncut.
    description = std::string(tx::utf8_prefix(description, dg::kTicketDescriptionMax));

    auto form = dg::webtocase_form(desk, subject, description, email, version);
    std::vector<dg::ZipEntry> bundle{{"quillo-startup-report.txt", std::string(report_text)}};
    if (auto tail = read_app_log_tail()) bundle.push_back(std::move(*tail));
    // A bundle that cannot be made leaves the report without one.
    if (auto zip = dg::zip_diagnostics(bundle))
        form.add_file("attachment_1", "quillo-diagnostics.zip", std::move(*zip), "application/zip");

    auto posted = post_webtocase(form, desk, timeout);
    // Written before the error return, so both outcomes leave a line. The tail attached above was
    // read earlier and does not contain it.
    quillo_core::applog::durable(
        fmt::format("[startup-report] zoho {}", posted ? std::string("accepted") : "error: " + posted.error().display()));
    if (!posted) return std::unexpected(posted.error().display());
    return {};
}

}  // namespace quillo_tauri::server
