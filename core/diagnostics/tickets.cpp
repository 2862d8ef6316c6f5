/*
 * Checks template submissions and turns templates and suggestions into help-desk tickets. For a
 * template, template_ticket reads the design's spec out of the attached template file, settles the
 * contact name, writes the description with the shared version footer and returns the form fields
 * together with the attachments. Text from the spec and the author goes through one_line, so it
 * cannot add lines of its own to the ticket. Missing or mistyped spec members turn into
 * placeholders rather than errors.
 */
#include "core/diagnostics/tickets.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "core/text/text.h"

namespace quillo_core::diagnostics {

namespace tx = quillo_core::taxonomy;
using nlohmann::json;

namespace {

// The member as one line of at most `max` characters, or "?" when it is
// missing or not a string.
std::string text_member(const json& spec, const char* key, std::size_t max) {
    if (!spec.is_object()) return "?";
    auto it = spec.find(key);
    if (it == spec.end() || !it->is_string()) return "?";
    return one_line(it->get_ref<const std::string&>(), max);
}

// The string ids of an array member's objects (those whose "on" is true
// when `only_on`), each one line of at most 24 characters.
std::vector<std::string> ids_of(const json& spec, const char* key, bool only_on) {
    std::vector<std::string> ids;
    if (!spec.is_object()) return ids;
    auto it = spec.find(key);
    if (it == spec.end() || !it->is_array()) return ids;
    for (const auto& e : *it) {
        if (!e.is_object()) continue;
        if (only_on) {
            auto on = e.find("on");
            // Strictly a JSON true: an entry with "on" set to 1 or "true", or with no "on" at all,
            // is skipped.
            if (on == e.end() || !on->is_boolean() || !on->get<bool>()) continue;
        }
        auto id = e.find("id");
        if (id == e.end() || !id->is_string()) continue;
        ids.push_back(one_line(id->get_ref<const std::string&>(), 24));
    }
    return ids;
}

std::string joined(const std::vector<std::string>& items) {
    std::string out;
    for (const auto& s : items) {
        if (!out.empty()) out += ", ";
        out += s;
    }
    return out;
}

}  // namespace

bool plausible_email(std::string_view email) {
    const auto at = email.find('@');
    if (at == std::string_view::npos || at == 0) return false;
    if (email.substr(at + 1).find('.') == std::string_view::npos) return false;
    return !email.ends_with('.');
}

// Returns nothing when the submission is acceptable, otherwise a code for the first failed check
// in the order e-mail, author, file. A body with no author fails like one with blank names. The
// file is judged by its name alone, and its content is not read here.
std::optional<std::string> check_template_submission(const ReportBugBody& body) {
    if (!plausible_email(tx::trim_unicode(body.email))) return "email_required";
    const TemplateAuthor none;
    const TemplateAuthor& a = body.author ? *body.author : none;
    if (tx::trim_unicode(a.first).empty() || tx::trim_unicode(a.last).empty()) return "author_required";
    for (const auto& f : body.attachments)
        if (f.name.ends_with(kTemplateSuffix)) return std::nullopt;
    return "template_file_required";
}

std::string template_contact_name(const TemplateAuthor& author, std::string_view email) {
    // The outer trim removes the joining space when one half is empty, so "Ana" with no last name
    // gives "Ana". Two empty halves leave nothing, and the e-mail address or the fixed name is
    // used.
    std::string name(tx::trim_unicode(one_line(author.first, 60) + " " + one_line(author.last, 60)));
    if (!name.empty()) return name;
    if (!email.empty()) return std::string(email);
    return "Quillo user";
}

std::optional<std::string> template_spec_summary(std::span<const DecodedAttachment> attachments) {
    const DecodedAttachment* file = nullptr;
    for (const auto& a : attachments)
        if (a.name.ends_with(kTemplateSuffix)) {
            // The first file with the template suffix decides; if it does not parse there is no
            // summary, even when a later one would.
            file = &a;
            break;
        }
    if (!file) return std::nullopt;
    // The false turns exceptions off, so malformed JSON comes back as a discarded value.
    const json doc = json::parse(file->bytes, nullptr, false);
    if (doc.is_discarded()) return std::nullopt;
    // Stays null when the document is not an object or has no "spec". The helpers accept that, and
    // the summary then reads "template ?", "spec v0", "fields: none" and so on.
    json spec;
    if (doc.is_object())
        if (auto it = doc.find("spec"); it != doc.end()) spec = *it;
    const auto fields = ids_of(spec, "fields", true);
    const auto labels = ids_of(spec, "labels", false);
    std::uint64_t v = 0;
    // A negative, fractional or quoted version is not an unsigned number and leaves v at 0.
    if (spec.is_object())
        if (auto it = spec.find("v"); it != spec.end() && it->is_number_unsigned()) v = it->get<std::uint64_t>();
    return fmt::format("template {} · format {} · font {} · accent {} · spec v{} · fields: {} · labels: {}",
                       text_member(spec, "template", 40), text_member(spec, "format", 40),
                       text_member(spec, "font", 40), text_member(spec, "accent", 40), v,
                       fields.empty() ? "none" : joined(fields),
                       labels.empty() ? "none" : fmt::format("{} ({})", labels.size(), joined(labels)));
}

TemplateTicket template_ticket(const config::HelpDeskConfig& desk, const ReportBugBody& body, std::string_view title,
                               std::string_view email, const std::optional<std::string>& macos_version,
                               std::vector<DecodedAttachment> attachments) {
    // Must run before the attachments are moved into the result at the end, because it reads their
    // bytes.
    const auto summary = template_spec_summary(attachments);
    const TemplateAuthor none;
    const TemplateAuthor& author = body.author ? *body.author : none;
    const std::string contact = template_contact_name(author, email);
    const std::string design = one_line(title, 80);
    const std::string subject = fmt::format("[Quillo template] {} — {}", design, contact);

    std::string text;
    if (const auto d = tx::trim_unicode(body.description); !d.empty()) {
        text += d;
        text += "\n\n";
    }
    text += fmt::format("Design: {}\n", design);
    text += fmt::format("Author: {}\n", contact);
    const std::string credit = one_line(author.copyright, 120);
    text += fmt::format("Credit as: {}\n", credit.empty() ? contact : credit);
    if (summary) text += fmt::format("Spec: {}\n", *summary);
    text += "The author confirmed they created this design and allow BREL to include it in Quillo, credited as above.";

    // The limit is applied after the footer is added, so it covers the finished text and not just
    // the user's part.
    const std::string description(tx::utf8_prefix(report_description_base(text, macos_version), kTicketDescriptionMax));
    return {webtocase_fields(desk, subject, description, email, contact, macos_version), std::move(attachments)};
}

std::pair<std::string, std::string> suggestion_subject_and_description(std::string_view title,
                                                                       std::string_view description,
                                                                       const std::optional<std::string>& macos_version) {
    // The description is trimmed before the footer is added, so one made of white space alone
    // counts as empty and the text starts with the product line.
    std::string subject = "[Suggestion] " + std::string(tx::trim_unicode(title));
    std::string text(tx::utf8_prefix(report_description_base(tx::trim_unicode(description), macos_version),
                                     kTicketDescriptionMax));
    return {std::move(subject), std::move(text)};
}

}  // namespace quillo_core::diagnostics
