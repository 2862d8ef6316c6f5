// Report bodies as any bytes a client may post: the body reader, the
// attachment decoder and the template ticket never fail other than by
// their refusals, and what they accept keeps its limits.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/diagnostics/report_body_json.h"
#include "core/diagnostics/tickets.h"
#include "core/diagnostics/webtocase.h"
#include "core/text/text.h"

namespace {

void check(bool ok) {
    if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace dg = quillo_core::diagnostics;
    namespace tx = quillo_core::taxonomy;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto j = nlohmann::json::parse(text, nullptr, false);
    if (j.is_discarded()) return 0;
    auto body = quillo_tauri::server::report_bug_body_from_json(j);
    if (!body) return 0;
    (void)dg::check_template_submission(*body);
    auto decoded = dg::decode_user_attachments(body->attachments);
    if (!decoded) {
        check(decoded.error().status == 400 || decoded.error().status == 413);
        check(decoded.error().body.is_object() && decoded.error().body.contains("error"));
        return 0;
    }
    check(decoded->size() == body->attachments.size() && decoded->size() <= dg::kMaxUserAttachments);
    for (const auto& a : *decoded) check(!a.bytes.empty() && a.bytes.size() <= dg::kMaxAttachmentBytes && !a.name.empty());
    const auto ticket = dg::template_ticket({}, *body, body->title, body->email, std::nullopt, *decoded);
    check(ticket.attachments.size() == decoded->size());
    for (const auto& [name, value] : ticket.fields)
        if (name == "Description") check(tx::utf8_prefix(value, dg::kTicketDescriptionMax).size() == value.size());
    return 0;
}
