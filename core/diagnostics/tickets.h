// The two kinds of report that are not bug reports: template submissions
// (a design file and its author's credit) and suggestions. Their check and
// the help-desk texts they are sent with.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/diagnostics/report_body.h"
#include "core/diagnostics/webtocase.h"

namespace quillo_core::diagnostics {

// The suffix of a template design file.
inline constexpr std::string_view kTemplateSuffix = ".quillo-template.json";
// The longest description sent for a template or a suggestion, in characters.
inline constexpr std::size_t kTicketDescriptionMax = 3000;

// Whether the text reads as an e-mail address: something before one "@",
// a dot after it, and no dot at its end.
bool plausible_email(std::string_view email);

// None when the submission may be sent, else "email_required",
// "author_required" or "template_file_required" (the first failing test).
std::optional<std::string> check_template_submission(const ReportBugBody& body);

// The author's first and last names (at most 60 characters each) as one
// line; else the e-mail; else "Quillo user".
std::string template_contact_name(const TemplateAuthor& author, std::string_view email);

// The one-line summary of the first design file among the attachments, or
// none when there is none or it is not JSON.
std::optional<std::string> template_spec_summary(std::span<const DecodedAttachment> attachments);

struct TemplateTicket {
    FormFields fields;
    std::vector<DecodedAttachment> attachments;
};

// The form fields of a template submission, and its attachments unchanged.
TemplateTicket template_ticket(const config::HelpDeskConfig& desk, const ReportBugBody& body, std::string_view title,
                               std::string_view email, const std::optional<std::string>& macos_version,
                               std::vector<DecodedAttachment> attachments);

// "[Suggestion] <title>" and the description with the footer, cut to
// 3,000 characters.
std::pair<std::string, std::string> suggestion_subject_and_description(std::string_view title,
                                                                       std::string_view description,
                                                                       const std::optional<std::string>& macos_version);

}  // namespace quillo_core::diagnostics
