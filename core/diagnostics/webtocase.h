// The help desk's case form: its fields in order, the multipart form they
// become, the failure of a post, and the user's attachments decoded and
// given safe file names.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/diagnostics/report_body.h"
#include "core/support/config.h"

namespace quillo_core::diagnostics {

// Ordered (field name, text) pairs: one text part each, in order.
using FormFields = std::vector<std::pair<std::string, std::string>>;

// A multipart/form-data body: text parts and file parts in order.
struct MultipartForm {
    struct Part {
        std::string name;
        std::string data;
        // Set for a file part.
        std::optional<std::string> file_name;
        std::optional<std::string> content_type;
    };
    std::vector<Part> parts;

    void add_text(std::string name, std::string value);
    void add_file(std::string name, std::string file_name, std::string data, std::string content_type);
};

// The "MacOS Version" choice of a version text, or none when the form has
// no choice for it.
std::optional<std::string> macos_version_choice(std::string_view version);

// The case fields in the form's order. `contact` is used when it is not
// blank, else the e-mail when not empty, else "Quillo user"; "MacOS Version"
// only when the version maps to a choice. The hidden identifiers and the
// thank-you address come from the help desk's configuration (empty when
// not configured).
FormFields webtocase_fields(const config::HelpDeskConfig& desk, std::string_view subject, std::string_view description,
                            std::string_view email, const std::optional<std::string>& contact,
                            const std::optional<std::string>& macos_version);

// One text part per pair, in order; callers add file parts afterwards.
MultipartForm form_of(const FormFields& fields);

// The form of `webtocase_fields` without a contact name.
MultipartForm webtocase_form(const config::HelpDeskConfig& desk, std::string_view subject,
                             std::string_view description, std::string_view email,
                             const std::optional<std::string>& macos_version);

// Why a post to the help desk failed: the desk refused it (its HTTP status)
// or could not be reached (a message).
struct WebToCaseError {
    enum class Kind { refused, unreachable };
    Kind kind = Kind::unreachable;
    std::uint16_t status = 0;
    std::string message;

    static WebToCaseError refused(std::uint16_t status) { return {Kind::refused, status, {}}; }
    static WebToCaseError unreachable(std::string message) { return {Kind::unreachable, 0, std::move(message)}; }

    // "Zoho returned <status>", or the message.
    std::string display() const;
    // {"ok": false, "error": "zoho_refused", "status": …} or
    // {"ok": false, "error": "zoho_unreachable", "detail": …}.
    nlohmann::json to_json() const;
};

inline constexpr std::size_t kMaxUserAttachments = 4;
inline constexpr std::size_t kMaxAttachmentBytes = 20'971'520;

struct DecodedAttachment {
    std::string name;
    std::string bytes;
};

// An attachment refused: the status and JSON body the route answers.
struct AttachmentRefusal {
    int status = 400;
    nlohmann::json body;
};

// The attachments decoded in order (names sanitised), or the refusal of the
// first that fails: more than four, data that is not strict standard
// base64 or decodes to nothing, or more than 20,971,520 bytes.
std::expected<std::vector<DecodedAttachment>, AttachmentRefusal> decode_user_attachments(
    std::span<const ReportBugAttachment> attachments);

// The last path component, trimmed of white space and of dots at both
// ends, without double quotes or control characters, at most 120
// characters; "attachment" when nothing is left.
std::string sanitize_attachment_name(std::string_view name);

}  // namespace quillo_core::diagnostics
