/*
 * Builds the help desk's case form as ordered text parts and turns uploaded attachments into
 * decoded bytes with cleaned names. A form starts as the field pairs of webtocase_fields, which
 * form_of turns into parts; webtocase_form does both steps for a case without a contact name, and
 * file parts can follow through add_file. Attachments take a separate path: their number is
 * checked first, then each is decoded, measured and renamed, and the first failure ends the call
 * with the status and JSON to answer.
 */
#include "core/diagnostics/webtocase.h"

#include <fmt/format.h>

#include "core/text/base64.h"
#include "core/text/text.h"

namespace quillo_core::diagnostics {

namespace tx = quillo_core::taxonomy;

void MultipartForm::add_text(std::string name, std::string value) {
    // Both optionals stay empty: an absent file name is what tells a text part from a file part.
    parts.push_back({std::move(name), std::move(value), std::nullopt, std::nullopt});
}

void MultipartForm::add_file(std::string name, std::string file_name, std::string data, std::string content_type) {
    parts.push_back({std::move(name), std::move(data), std::move(file_name), std::move(content_type)});
}

// Splits off the first two dot-separated numbers and compares them as text. "14.5.1" gives "14"
// and the choice "14.x Sonoma". Only "10" needs the second number: "10.15.7" gives "15" and so
// Catalina, while a bare "10" or "10.13" has no choice.
std::optional<std::string> macos_version_choice(std::string_view version) {
    const std::string_view v = tx::trim_unicode(version);
    const auto dot = v.find('.');
    const std::string_view first = v.substr(0, dot);
    std::string_view second;
    if (dot != std::string_view::npos) {
        second = v.substr(dot + 1);
        second = second.substr(0, second.find('.'));
    }
    if (first.size() != 2) return std::nullopt;
    if (first == "26") return "Tahoe 26.x";
    if (first == "15") return "15.x Sequoia";
    if (first == "14") return "14.x Sonoma";
    if (first == "13") return "13.x Ventura";
    if (first == "12") return "12.x Monterey";
    if (first == "11") return "11.x Big Sur";
    if (first == "10" && dot != std::string_view::npos) {
        if (second == "15") return "10.15 Catalina";
        if (second == "14") return "10.14 Mojave";
    }
    return std::nullopt;
}

FormFields webtocase_fields(const config::HelpDeskConfig& desk, std::string_view subject, std::string_view description,
                            std::string_view email, const std::optional<std::string>& contact,
                            const std::optional<std::string>& macos_version) {
    std::string contact_name;
    // Trimming serves the blank test alone; the contact goes into the form as it was given, outer
    // spaces included.
    if (contact && !tx::trim_unicode(*contact).empty()) contact_name = *contact;
    else if (!email.empty()) contact_name = std::string(email);
    else contact_name = "Quillo user";
    FormFields f{
        {"mvSyopsz", desk.case_id.value_or("")},
        {"mkXqaTK", desk.form_key.value_or("")},
        {"xJdfEaS", ""},
        {"actionType", "Q2FzZXM="},
        {"returnURL", desk.thanks_url.value_or("")},
        {"Subject", std::string(subject)},
        {"Description", std::string(description)},
        {"Email", std::string(email)},
        {"Contact Name", std::move(contact_name)},
        {"Software Name", "Quillo"},
    };
    // A version without a choice leaves the field out altogether, so the form carries no value
    // that the mapping does not know.
    if (macos_version) {
        if (auto choice = macos_version_choice(*macos_version)) f.emplace_back("MacOS Version", std::move(*choice));
    }
    return f;
}

MultipartForm form_of(const FormFields& fields) {
    MultipartForm form;
    for (const auto& [name, value] : fields) form.add_text(name, value);
    return form;
}

MultipartForm webtocase_form(const config::HelpDeskConfig& desk, std::string_view subject,
                             std::string_view description, std::string_view email,
                             const std::optional<std::string>& macos_version) {
    return form_of(webtocase_fields(desk, subject, description, email, std::nullopt, macos_version));
}

std::string WebToCaseError::display() const {
    if (kind == Kind::refused) return fmt::format("Zoho returned {}", status);
    return message;
}

nlohmann::json WebToCaseError::to_json() const {
    if (kind == Kind::refused) return {{"ok", false}, {"error", "zoho_refused"}, {"status", status}};
    return {{"ok", false}, {"error", "zoho_unreachable"}, {"detail", message}};
}

std::expected<std::vector<DecodedAttachment>, AttachmentRefusal> decode_user_attachments(
    std::span<const ReportBugAttachment> attachments) {
    // The count is tested before anything is decoded, so an overlong list costs no decoding work.
    if (attachments.size() > kMaxUserAttachments)
        return std::unexpected(AttachmentRefusal{
            400, {{"ok", false}, {"error", "too_many_attachments"}, {"max", kMaxUserAttachments}}});
    std::vector<DecodedAttachment> out;
    out.reserve(attachments.size());
    for (const auto& a : attachments) {
        auto bytes = text::decode_base64_strict(a.data);
        if (!bytes || bytes->empty())
            return std::unexpected(AttachmentRefusal{
                400, {{"ok", false}, {"error", "attachment_unreadable"}, {"name", a.name}}});
        // The limit applies to the decoded bytes, not to the longer base64 text; exactly
        // 20,971,520 bytes still pass.
        if (bytes->size() > kMaxAttachmentBytes)
            return std::unexpected(AttachmentRefusal{413,
                                                     {{"ok", false},
                                                      {"error", "attachment_too_large"},
                                                      {"name", a.name},
                                                      {"size", bytes->size()},
                                                      {"limit", kMaxAttachmentBytes}}});
        // The cleaned name goes with the bytes, whereas the refusals above quote the name as the
        // user sent it.
        out.push_back({sanitize_attachment_name(a.name), std::string(bytes->begin(), bytes->end())});
    }
    return out;
}

std::string sanitize_attachment_name(std::string_view name) {
    // Both separators count on any platform: "C:\shots\a.png" becomes "a.png". A name that ends in
    // a separator leaves nothing here and comes out as "attachment".
    const auto slash = name.find_last_of("/\\");
    if (slash != std::string_view::npos) name = name.substr(slash + 1);
    // White space goes before the dots, so " ..report.pdf. " becomes "report.pdf"; in the other
    // order the outer spaces would shield the dots.
    std::string_view t = tx::trim_unicode(name);
    while (!t.empty() && t.front() == '.') t.remove_prefix(1);
    while (!t.empty() && t.back() == '.') t.remove_suffix(1);
    std::string no_quotes;
    for (char c : t)
        if (c != '"') no_quotes += c;
    std::string cut = without_controls(no_quotes, 120);
    // Removing control characters can leave a bare "." or "..", which as a
    // ZIP entry or a file name would name a folder, not a file.
    if (cut.empty() || cut == "." || cut == "..") return "attachment";
    return cut;
}

}  // namespace quillo_core::diagnostics
