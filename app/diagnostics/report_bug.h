// Problem reports on the local server: POST /report-bug checks a report,
// decodes its files and hands it to a report task of its own (which goes on
// when the interface hangs up); GET /report-bug/status tells how far a
// report has got. The task runs one of three roads by kind: bug reports
// gather diagnostics and logs into a bundle, suggestions and template
// submissions go as they are.
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "app/diagnostics/diagnostics_snapshot.h"
#include "app/http/request_journal.h"
#include "app/http/router.h"
#include "core/diagnostics/report_body.h"
#include "core/diagnostics/report_fallback.h"
#include "core/diagnostics/webtocase.h"
#include "core/support/config.h"

namespace quillo_tauri::server {

struct KeywordAuditSlot;

// Which reports were posted (one slot per deduplication key) and the phase
// of each report id, both kept a day.
struct ReportsState {
    quillo_core::diagnostics::report_fallback::ReportSlots slots;
    quillo_core::diagnostics::report_fallback::ReportPhases phases;
};

struct ReportContext {
    DiagnosticsContext diagnostics;
    std::shared_ptr<BlockingPool> blocking;
    std::shared_ptr<request_journal::RequestJournal> request_journal;
    std::shared_ptr<KeywordAuditSlot> keyword_audit;
    std::shared_ptr<ReportsState> reports = std::make_shared<ReportsState>();
    // The most a bug report waits for its diagnostics, then for its bundle.
    std::chrono::milliseconds diagnostics_timeout{9'000};
    std::chrono::milliseconds archive_timeout{5'000};

    ReportContext() = default;
    template <class State>
        requires(!std::is_same_v<State, ReportContext>)
    ReportContext(const State& s)  // NOLINT(google-explicit-constructor)
        : diagnostics(s),
          blocking(s.blocking),
          request_journal(s.request_journal),
          keyword_audit(s.keyword_audit) {}
};

// One report as the task receives it.
struct Report {
    quillo_core::diagnostics::ReportBugBody body;
    std::string title;  // trimmed
    std::string email;  // trimmed
    std::vector<quillo_core::diagnostics::DecodedAttachment> attachments;
    std::optional<std::string> report_id;
    std::optional<std::string> macos_version;
    bool is_template = false;
    bool is_suggestion = false;
};

using PostResult = std::expected<void, quillo_core::diagnostics::WebToCaseError>;

PostResult send_template(const ReportContext& ctx, const quillo_core::config::HelpDeskConfig& desk,
                         const Report& report);
PostResult send_suggestion(const ReportContext& ctx, const quillo_core::config::HelpDeskConfig& desk,
                           const Report& report);
PostResult send_bug_report(const ReportContext& ctx, const quillo_core::config::HelpDeskConfig& desk,
                           const Report& report);

// The road of the report's kind, then its final phase ("done" or "error").
PostResult run_report_task(const ReportContext& ctx, const quillo_core::config::HelpDeskConfig& desk,
                           const Report& report);

// The bug road's description: the footer, the interface's languages and
// state without control characters (at most 40 and 160 characters), the
// note of a report sent without logs, all cut to 3,000 characters.
std::string bug_report_description(const quillo_core::diagnostics::ReportBugBody& body,
                                   const std::optional<std::string>& macos_version);

// POST /report-bug and GET /report-bug/status.
void register_report_bug_routes(Router& router, const ReportContext& ctx);

}  // namespace quillo_tauri::server
