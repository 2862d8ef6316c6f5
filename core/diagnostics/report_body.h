// A problem report as the interface sends it (a bug report, a suggestion or
// a template submission), and the small text functions every report text
// shares: the kind tests, the macOS version, the common footer and the
// one-line cleaner.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillo_core::diagnostics {

// One file the user added: its name as picked and its bytes in standard
// base64 with padding.
struct ReportBugAttachment {
    std::string name;
    std::string data;
};

// The author of a template submission and the name to credit.
struct TemplateAuthor {
    std::string first;
    std::string last;
    std::string copyright;
};

// The body of a report. Only `title` is required.
struct ReportBugBody {
    std::string title;
    std::string description;
    std::string email;
    std::vector<ReportBugAttachment> attachments;
    std::optional<std::string> ui_locales;
    std::optional<std::string> ui_state;
    // "template", "suggestion"; anything else, or none, is a bug report.
    std::optional<std::string> kind;
    // The interface's identifier of one report: the key of deduplication
    // and of the report's phases.
    std::optional<std::string> report_id;
    bool skip_diagnostics = false;
    std::optional<TemplateAuthor> author;
};

// The kind, trimmed, equals "template" (ASCII case folded).
bool is_template_kind(const std::optional<std::string>& kind);
// The kind, trimmed, equals "suggestion" (ASCII case folded).
bool is_suggestion_kind(const std::optional<std::string>& kind);

// The application's version, fixed at build time.
std::string_view app_version();

// The macOS product version from `sw_vers -productVersion`, trimmed; none
// when the command cannot be run (always so on Linux) or prints nothing.
std::optional<std::string> os_version();
// "macOS " and the version, or "macos" without one.
std::string os_version_for_report();

// The description, a blank line, "— Quillo <version>" and, with a macOS
// version, a line " · macOS <version>" under it. An empty description starts
// the text with the product line.
std::string report_description_base(std::string_view description, const std::optional<std::string>& macos_version);

// The text with every control character (C0, DEL and C1) dropped, cut to
// its first `max_chars` characters.
std::string without_controls(std::string_view text, std::size_t max_chars);

// The text with every control character (C0, DEL and C1) dropped, cut to
// its first `max_chars` characters, then trimmed of white space.
std::string one_line(std::string_view text, std::size_t max_chars);

}  // namespace quillo_core::diagnostics
