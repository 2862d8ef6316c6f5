/*
 * Copies a parsed JSON body into a ReportBugBody one key at a time. TRY leaves the function at the
 * first key that fails, so the caller gets either a complete body or the reason for that first
 * failure, never a half-filled one.
 */
#include "app/diagnostics/report_body_json.h"

#include "app/http/extract.h"

namespace quillo_tauri::server {

namespace dg = quillo_core::diagnostics;
namespace ex = extract;
using nlohmann::json;

quillo_core::Result<dg::ReportBugBody> report_bug_body_from_json(const json& j) {
    dg::ReportBugBody b;
    b.title = TRY(ex::field<std::string>(j, "title"));
    // Absent text becomes an empty string here, whereas ui_locales, ui_state, kind and report_id
    // below stay optional, so later code can tell "not sent" from "sent empty".
    b.description = TRY(ex::optional_field<std::string>(j, "description")).value_or("");
    b.email = TRY(ex::optional_field<std::string>(j, "email")).value_or("");
    if (auto list = TRY(ex::optional_list_field<json>(j, "attachments"))) {
        for (const auto& a : *list) {
            auto name = ex::field<std::string>(a, "name");
            // One bad attachment refuses the whole report; the added context names the list, since
            // the inner error knows only its own key.
            if (!name) return std::unexpected(std::move(name.error()).context("attachments"));
            auto data = ex::field<std::string>(a, "data");
            if (!data) return std::unexpected(std::move(data.error()).context("attachments"));
            b.attachments.push_back({std::move(*name), std::move(*data)});
        }
    }
    b.ui_locales = TRY(ex::optional_field<std::string>(j, "ui_locales"));
    b.ui_state = TRY(ex::optional_field<std::string>(j, "ui_state"));
    b.kind = TRY(ex::optional_field<std::string>(j, "kind"));
    b.report_id = TRY(ex::optional_field<std::string>(j, "report_id"));
    b.skip_diagnostics = TRY(ex::optional_field<bool>(j, "skip_diagnostics")).value_or(false);
    if (auto author = TRY(ex::optional_field<json>(j, "author"))) {
        // Checked before the names are read, so that a string or a list is refused with its actual
        // JSON kind.
        if (!author->is_object())
            return quillo_core::fail("author: invalid type: {}, expected struct TemplateAuthor",
                                     ex::detail::json_kind(*author));
        dg::TemplateAuthor a;
        a.first = TRY(ex::optional_field<std::string>(*author, "first")).value_or("");
        a.last = TRY(ex::optional_field<std::string>(*author, "last")).value_or("");
        a.copyright = TRY(ex::optional_field<std::string>(*author, "copyright")).value_or("");
        b.author = std::move(a);
    }
    return b;
}

}  // namespace quillo_tauri::server
