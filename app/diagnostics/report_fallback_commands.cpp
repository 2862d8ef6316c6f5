/*
 * Serves three window commands for a report that could not be sent: save it as a local ZIP, open
 * it as an email, or just log the failure. The JSON arguments are read leniently, with missing or
 * mistyped values becoming empty, so that a damaged report can still be kept. Saving asks for a
 * path first, then builds the archive, writes it atomically and logs the result. Text from outside
 * passes through log_safe before it reaches the log.
 */
#include "app/diagnostics/report_fallback_commands.h"

#include <fmt/format.h>

#include "app/platform/launcher.h"
#include "app/platform/save_panel.h"
#include "core/support/atomic_file.h"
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
    // Repaired to valid UTF-8 first, because the scan below relies on it: the C1 controls U+0080
    // to U+009F are then the byte pairs C2 80 to C2 9F. C2 A0, a no-break space, is kept. A line
    // feed becomes a space, so "a\nb" is logged as "a b" on one line.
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

// Gives an empty string when the arguments are no object, the key is absent or its value is not a
// string.
std::string text_arg(const json& args, const char* key) {
    if (args.is_object())
        if (auto it = args.find(key); it != args.end() && it->is_string()) return it->get<std::string>();
    return {};
}

// Changes ASCII letters only, so the bytes of other UTF-8 characters stay intact.
std::string lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

}  // namespace

// Unlike the strict reader of the HTTP route, this one refuses nothing: a field of the wrong type
// counts as absent.
rf::FallbackReport fallback_report_of(const json& report) {
    rf::FallbackReport r;
    auto opt = [&](const char* key) -> std::optional<std::string> {
        if (!report.is_object()) return std::nullopt;
        auto it = report.find(key);
        if (it == report.end() || !it->is_string()) return std::nullopt;
        return it->get<std::string>();
    };
    r.kind = opt("kind");
    r.title = opt("title").value_or("");
    r.description = opt("description").value_or("");
    r.email = opt("email").value_or("");
    r.failure = opt("failure").value_or("");
    r.report_id = opt("reportId");
    if (report.is_object())
        if (auto it = report.find("attachments"); it != report.end() && it->is_array())
            for (const auto& a : *it) {
                // Entries that are no objects are dropped; an object lacking a name or data is
                // kept with that part empty.
                if (!a.is_object()) continue;
                r.attachments.push_back({text_arg(a, "name"), text_arg(a, "data")});
            }
    return r;
}

// A path already ending in .zip, in any case, is returned unchanged even if the file exists.
// Otherwise the extension is replaced, which gives a name the user did not pick, so an existing
// file of that name is avoided: "report.txt" becomes "report.zip", or "report-2.zip", then
// "report-3.zip" if those are taken.
std::filesystem::path zip_path_for(const std::filesystem::path& chosen) {
    if (lower(chosen.extension().string()) == ".zip") return chosen;
    std::filesystem::path path = chosen;
    path.replace_extension(".zip");
    std::error_code ec;
    // symlink_status does not follow links, so a link whose target is gone still counts as a taken
    // name.
    if (!std::filesystem::exists(std::filesystem::symlink_status(path, ec))) return path;
    const std::string stem = path.stem().string();
    for (int n = 2;; ++n) {
        std::filesystem::path next = path.parent_path() / fmt::format("{}-{}.zip", stem, n);
        if (!std::filesystem::exists(std::filesystem::symlink_status(next, ec))) return next;
    }
}

// Returns the saved path, an error text, or an empty string when there is no panel or no choice
// was made; callers must not take the empty string for a path.
std::expected<std::string, std::string> save_bug_report(const FallbackCommandsContext& ctx,
                                                        const rf::FallbackReport& report, std::string_view file_name) {
    std::string suggested(file_name);
    if (!lower(suggested).ends_with(".zip")) suggested += ".zip";
    if (!ctx.save_panel) return std::string();
    auto chosen = ctx.save_panel->choose(suggested, {"Zip", {"zip"}});
    if (!chosen) return std::string();
    if (chosen->empty() || !chosen->has_filename() || !chosen->is_absolute())
        return std::unexpected(fmt::format("not a file path: {}", tx::utf8_lossy(chosen->string())));
    const std::filesystem::path path = zip_path_for(*chosen);

    std::string outcome;
    std::optional<std::string> failed;
    // Built only after a path is chosen, so a cancelled panel costs no collection of logs.
    auto zip = ctx.collection ? build_archive(report, ctx.collection())
                              : quillo_core::Result<std::string>(quillo_core::fail("no report collection"));
    if (!zip) {
        failed = zip.error().to_string();
    } else if (auto written = quillo_core::write_file_atomic(path, *zip); !written) {
        failed = written.error().to_string();
    } else {
        outcome = fmt::format("{} bytes", zip->size());
    }
    if (failed) outcome = "error: " + *failed;
    // Logged before either return, so failures leave a trace too. The log gets cleaned text, while
    // the caller gets the error as it was.
    quillo_core::applog::durable(fmt::format("[report-bug] fallback: saved locally ({}) · {}",
                                             log_safe(tx::trim_unicode(report.failure), std::string::npos),
                                             log_safe(outcome, std::string::npos)));
    if (failed) return std::unexpected(*failed);
    // Made valid UTF-8 because the path is returned as JSON; for a file name in other bytes the
    // text can differ from the real path.
    return tx::utf8_lossy(path.string());
}

std::optional<std::string> open_bug_report_email(const FallbackCommandsContext& ctx, std::string_view subject,
                                                 std::string_view body) {
    const std::string subj = dg::without_controls(subject, 200);
    std::string text(tx::utf8_prefix(body, 1'500));
    // A shorter result means that something was cut. The text is then cut again one character
    // earlier to make room for the ellipsis: 2,000 characters become 1,499 plus "…", while exactly
    // 1,500 stay whole.
    if (text.size() < body.size()) text = std::string(tx::utf8_prefix(body, 1'499)) + "…";
    // Encoded after the cut, so that no percent escape is split; the link itself can therefore be
    // much longer than 1,500 characters.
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
    // The handlers that need the context share this one, which lives as long as any of them does.
    auto shared = std::make_shared<const FallbackCommandsContext>(std::move(ctx));
    commands.add_async("save_bug_report", [shared](const json& args) -> platform::WindowCommandResult {
        // The contains test is required: operator[] on a const json must not be given a missing
        // key. Without a report, an empty object yields one with default fields.
        const json report = args.is_object() && args.contains("report") ? args["report"] : json::object();
        auto saved = save_bug_report(*shared, fallback_report_of(report), text_arg(args, "fileName"));
        if (!saved) return std::unexpected(std::move(saved.error()));
        // A cancelled save arrives here as an empty string and is passed on as a success, not an
        // error.
        return json(std::move(*saved));
    });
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
