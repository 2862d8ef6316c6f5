#include "app/diagnostics/report_fallback_commands.h"

#include <fmt/format.h>

#include "app/platform/launcher.h"
#include "app/platform/window_shell.h"
#include "core/diagnostics/report_body.h"
#include "core/diagnostics/report_fallback.h"
#include "core/support/applog.h"
#include "core/text/text.h"

namespace quillo_tauri::server {

namespace dg = quillo_core::diagnostics;
namespace rf = quillo_core::diagnostics::report_fallback;
namespace tx = quillo_core::taxonomy;
using nlohmann::json;

namespace {

// The text with every control character (C0, DEL, C1) a space, cut to
// `max` characters.
std::string log_safe(std::string_view text, std::size_t max) {
    const std::string clean = tx::utf8_lossy(text);
    std::string out;
    for (std::size_t i = 0; i < clean.size();) {
        const auto b = static_cast<unsigned char>(clean[i]);
        if (b < 0x20 || b == 0x7F) {
            out += ' ';
            ++i;
        } else if (b == 0xC2 && i + 1 < clean.size() && static_cast<unsigned char>(clean[i + 1]) <= 0x9F) {
            out += ' ';
            i += 2;
        } else {
            out += clean[i++];
        }
    }
    return std::string(tx::utf8_prefix(out, max));
}

std::string text_arg(const json& args, const char* key) {
    if (args.is_object())
        if (auto it = args.find(key); it != args.end() && it->is_string()) return it->get<std::string>();
    return {};
}

}  // namespace

std::optional<std::string> open_bug_report_email(const FallbackCommandsContext& ctx, std::string_view subject,
                                                 std::string_view body) {
    const std::string subj = dg::without_controls(subject, 200);
    std::string text(tx::utf8_prefix(body, 1'500));
    if (text.size() < body.size()) text = std::string(tx::utf8_prefix(body, 1'499)) + "…";
    const std::string url = "mailto:" + ctx.support_email + "?subject=" + rf::mailto_encode(subj) +
                            "&body=" + rf::mailto_encode(text);
    auto failed = ctx.launcher->open_url(url);
    quillo_core::applog::durable(
        fmt::format("[report-bug] fallback: mail client {}", failed ? "error: " + log_safe(*failed, 500) : "opened"));
    return failed;
}

void log_bug_report_failure(std::string_view kind, std::string_view failure) {
    quillo_core::applog::durable(
        fmt::format("[report-bug] {} not sent: {}", log_safe(kind, 200), log_safe(failure, 200)));
}

void register_report_fallback_commands(platform::WindowCommands& commands, FallbackCommandsContext ctx) {
    auto shared = std::make_shared<const FallbackCommandsContext>(std::move(ctx));
    commands.add_sync("open_bug_report_email", [shared](const json& args) -> platform::WindowCommandResult {
        if (auto failed = open_bug_report_email(*shared, text_arg(args, "subject"), text_arg(args, "body")))
            return std::unexpected(std::move(*failed));
        return json();
    });
    commands.add_sync("log_bug_report_failure", [](const json& args) -> platform::WindowCommandResult {
        log_bug_report_failure(text_arg(args, "kind"), text_arg(args, "failure"));
        return json();
    });
}

}  // namespace quillo_tauri::server
