/*
 * Receives a report over HTTP, refuses a bad one at once, and hands a good one to a pool task that
 * posts it to the help desk and then answers the same request. By kind, the task takes one of
 * three roads; each builds a form, posts it and logs the outcome. The handlers and the task work
 * on copies of one context whose reports state is shared: the task writes phases there that the
 * status route reads, and the slots keep a repeated report from being posted twice. Diagnostics,
 * logs and the archive are extras: when one of them fails or is late, the report still goes out.
 */
#include "app/diagnostics/report_bug.h"

#include <future>

#include <fmt/format.h>

#include "app/bridge/keyword_audit.h"
#include "app/diagnostics/report_body_json.h"
#include "app/diagnostics/report_logs.h"
#include "app/diagnostics/webtocase_post.h"
#include "app/http/extract.h"
#include "app/runtime/blocking_pool.h"
#include "core/diagnostics/tickets.h"
#include "core/diagnostics/zip_bundle.h"
#include "core/support/applog.h"
#include "core/support/config.h"
#include "core/text/text.h"

namespace quillo_tauri::server {

namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;
namespace dg = quillo_core::diagnostics;
namespace rf = quillo_core::diagnostics::report_fallback;
namespace tx = quillo_core::taxonomy;

constexpr std::size_t kDescriptionMax = 3'000;
constexpr std::size_t kLocalesMax = 40;
constexpr std::size_t kUiStateMax = 160;

std::int64_t ms_since(Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

std::string outcome_text(const PostResult& r) { return r ? "accepted" : "error: " + r.error().display(); }

// The comparison is case-sensitive: "logo.png" gives image/png, while "logo.PNG" falls through to
// the generic type.
std::string_view template_content_type(std::string_view name) {
    if (name.ends_with(".png")) return "image/png";
    if (name.ends_with(".json")) return "application/json";
    return "application/octet-stream";
}

// The bundle written on a blocking worker, waited for at most `timeout`;
// the text of the failure otherwise.
std::expected<std::string, std::string> gather_report_archive(BlockingPool& pool, std::vector<dg::ZipEntry> entries,
                                                              std::chrono::milliseconds timeout) {
    // Shared with the worker because the wait below may give up first: the worker then still has a
    // live promise to fulfil, and its late result is dropped. A promise's future, unlike that of
    // std::async, does not block when destroyed, so the timeout really ends the wait.
    auto promise = std::make_shared<std::promise<quillo_core::Result<std::string>>>();
    auto future = promise->get_future();
    pool.spawn([promise, entries = std::move(entries)] {
        try {
            promise->set_value(dg::zip_diagnostics(entries));
        } catch (...) {
            // Carries the exception over to future.get() below, which turns it into text.
            promise->set_exception(std::current_exception());
        }
    });
    if (future.wait_for(timeout) != std::future_status::ready) return std::unexpected(std::string("timed out"));
    try {
        auto zip = future.get();
        if (!zip) return std::unexpected(zip.error().to_string());
        return std::move(*zip);
    } catch (const std::exception& e) {
        return std::unexpected(std::string(e.what()));
    } catch (...) {
        return std::unexpected(std::string("the archive task failed"));
    }
}

}  // namespace

std::string bug_report_description(const dg::ReportBugBody& body, const std::optional<std::string>& macos_version) {
    std::string d = dg::report_description_base(tx::trim_unicode(body.description), macos_version);
    if (body.ui_locales) {
        const auto locales = dg::without_controls(*body.ui_locales, kLocalesMax);
        // A value with nothing left after cleaning adds no label either.
        if (!locales.empty()) d += " · langues UI : " + locales;
    }
    if (body.ui_state) {
        const auto state = dg::without_controls(*body.ui_state, kUiStateMax);
        if (!state.empty()) d += " · UI : " + state;
    }
    if (body.skip_diagnostics) d += " · sent WITHOUT logs (Quillo was busy)";
    // The cut is made on the finished text, so in an overlong description the notes appended last
    // are the first to go.
    return std::string(tx::utf8_prefix(d, kDescriptionMax));
}

PostResult send_template(const ReportContext& ctx, const quillo_core::config::HelpDeskConfig& desk,
                         const Report& report) {
    ctx.reports->phases.set_phase(report.report_id, rf::sending);
    auto ticket = dg::template_ticket(desk, report.body, report.title, report.email, report.macos_version,
                                      report.attachments);
    auto form = dg::form_of(ticket.fields);
    // Files count from attachment_1 here, as this road has no diagnostics bundle to leave room
    // for.
    for (std::size_t i = 0; i < ticket.attachments.size(); ++i) {
        const auto& a = ticket.attachments[i];
        form.add_file(fmt::format("attachment_{}", i + 1), a.name, a.bytes, std::string(template_content_type(a.name)));
    }
    auto posted = post_webtocase(form, desk);
    quillo_core::applog::durable("[report-bug] template · zoho " + outcome_text(posted));
    return posted;
}

PostResult send_suggestion(const ReportContext& ctx, const quillo_core::config::HelpDeskConfig& desk,
                           const Report& report) {
    ctx.reports->phases.set_phase(report.report_id, rf::sending);
    const auto [subject, description] =
        dg::suggestion_subject_and_description(report.title, report.body.description, report.macos_version);
    auto form = dg::webtocase_form(desk, subject, description, report.email, report.macos_version);
    for (std::size_t i = 0; i < report.attachments.size(); ++i) {
        const auto& a = report.attachments[i];
        form.add_file(fmt::format("attachment_{}", i + 1), a.name, a.bytes, "application/octet-stream");
    }
    auto posted = post_webtocase(form, desk);
    quillo_core::applog::durable("[report-bug] suggestion · zoho " + outcome_text(posted));
    return posted;
}

PostResult send_bug_report(const ReportContext& ctx, const quillo_core::config::HelpDeskConfig& desk,
                           const Report& report) {
    // 1–2. The form.
    auto form = dg::webtocase_form(desk, report.title, bug_report_description(report.body, report.macos_version),
                                   report.email, report.macos_version);

    // 3. The clock of the whole road.
    const auto started = Clock::now();
    // Set even when the logs are skipped; the phase then moves on to sending almost at once.
    ctx.reports->phases.set_phase(report.report_id, rf::collecting);

    std::int64_t diagnostics_ms = 0, files_ms = 0;
    if (!report.body.skip_diagnostics) {
        // 5. The log files are read while the diagnostics are collected.
        auto logs = std::async(std::launch::async, [pool = ctx.blocking, journal = ctx.request_journal] {
            // Runs on its own thread so that the two waits overlap instead of adding up. The
            // future of std::async joins that thread when destroyed, so leaving this block early
            // would still wait for the read to end.
            return read_report_log_files_bounded(*pool, journal);
        });

        // 6. The diagnostics, bounded again from outside.
        const auto diag_started = Clock::now();
        // Shared for the same reason as in gather_report_archive: the collection may finish after
        // this function has stopped waiting.
        auto promise = std::make_shared<std::promise<json>>();
        auto future = promise->get_future();
        ctx.blocking->spawn([promise, diag = ctx.diagnostics] {
            try {
                promise->set_value(collect_diagnostics_bounded(diag).document);
            } catch (...) {
                promise->set_exception(std::current_exception());
            }
        });
        // The default document, {"timedOut": true}. It is replaced only if the collection is ready
        // in time and get() does not throw, so the bundle has a quillo-diagnostics.json in either
        // case.
        json document = {{"timedOut", true}};
        if (future.wait_for(ctx.diagnostics_timeout) == std::future_status::ready) {
            try {
                document = future.get();
            } catch (...) {
                // A failed collection is sent as if it had timed out.
            }
        }
        // Taken before logs.get(), so that waiting for the log files does not count as diagnostics
        // time.
        diagnostics_ms = ms_since(diag_started);

        // 7. The log files.
        std::vector<dg::ZipEntry> bundle;
        try {
            // Rethrows whatever the reading thread threw; the report then goes on with no log
            // files.
            bundle = logs.get();
        } catch (...) {
            bundle.clear();
        }
        // Only the extra wait for the logs after the diagnostics were done, not the reading time.
        // With diagnostics at 1,200 ms and logs ready at 1,500 ms this gives 300; logs that were
        // ready earlier give about 0.
        files_ms = std::max<std::int64_t>(0, ms_since(diag_started) - diagnostics_ms);

        // 8. The bundle list.
        bundle.push_back({"quillo-diagnostics.json", document.dump(2)});
        if (ctx.keyword_audit) {
            // Only tried, never waited for: if another thread holds the audit, the report leaves
            // without it. The lock is kept while the audit is turned into text, so it can't change
            // halfway.
            std::unique_lock lock(ctx.keyword_audit->mu, std::try_to_lock);
            if (lock.owns_lock() && ctx.keyword_audit->audit)
                bundle.push_back({"quillo-count-audit.json", bridge::audit_report(*ctx.keyword_audit->audit).dump(2)});
        }

        // The data folder's paths name the user: the home folder is sent as ~.
        if (const auto home = quillo_core::config::home_dir()) dg::home_as_tilde(bundle, home->string());

        // 9. The archive, on a blocking worker.
        auto zip = gather_report_archive(*ctx.blocking, std::move(bundle), ctx.archive_timeout);
        // A failed or late archive costs the report only its bundle; the form is still posted with
        // the user's files.
        if (zip) form.add_file("attachment_1", "quillo-diagnostics.zip", std::move(*zip), "application/zip");
        else quillo_core::applog::durable("[report-bug] diagnostics zip failed: " + zip.error());
    }

    // 11–12. The user's files, numbered after the bundle's place.
    ctx.reports->phases.set_phase(report.report_id, rf::sending);
    // attachment_1 stays reserved for the bundle even when there is none, so the first user file
    // (i = 0) is attachment_2 and the second attachment_3.
    for (std::size_t i = 0; i < report.attachments.size(); ++i) {
        const auto& a = report.attachments[i];
        form.add_file(fmt::format("attachment_{}", i + 2), a.name, a.bytes, "application/octet-stream");
    }

    // 13–14. The post and the timing line.
    auto posted = post_webtocase(form, desk);
    // Logged after the post, so the total includes it. A report sent without logs shows 0 ms for
    // both diagnostics and files.
    quillo_core::applog::durable(fmt::format("[report-bug] diagnostics {} ms · files {} ms · total {} ms · zoho {}",
                                             diagnostics_ms, files_ms, ms_since(started), outcome_text(posted)));
    return posted;
}

PostResult run_report_task(const ReportContext& ctx, const quillo_core::config::HelpDeskConfig& desk,
                           const Report& report) {
    // The template flag is tested first; a report with neither flag is a bug report.
    PostResult posted = report.is_template     ? send_template(ctx, desk, report)
                        : report.is_suggestion ? send_suggestion(ctx, desk, report)
                                               : send_bug_report(ctx, desk, report);
    // Set only once the post has returned, so "done" means that the help desk post succeeded, not
    // merely that the form was built.
    ctx.reports->phases.set_phase(report.report_id, posted ? rf::done : rf::error);
    return posted;
}

namespace {

// A refusal, or nothing once the report task has taken the answer over.
std::optional<Response> handle_report_bug(const ReportContext& ctx, dg::ReportBugBody body, Responder res) {
    // 1–2. The "received" line, for every body that parsed.
    const bool is_template = dg::is_template_kind(body.kind);
    // Excludes templates, so at most one of the two flags is true.
    const bool is_suggestion = !is_template && dg::is_suggestion_kind(body.kind);
    const std::string kind = is_template ? "template" : is_suggestion ? "suggestion" : "bug";
    const auto id = body.report_id ? rf::phase_key(*body.report_id) : std::nullopt;
    quillo_core::applog::durable(fmt::format("[report-bug] received: {} · id {} · {} attachment(s){}", kind,
                                             id.value_or("(none)"), body.attachments.size(),
                                             body.skip_diagnostics ? " · WITHOUT logs (asked)" : ""));

    // 3–4. The checks.
    std::string title(tx::trim_unicode(body.title));
    // Tested after trimming: a title of spaces alone is refused like an empty one.
    if (title.empty()) return Response::json({{"ok", false}, {"error", "title required"}}, 400);
    if (is_template)
        if (auto code = dg::check_template_submission(body))
            return Response::json({{"ok", false}, {"error", *code}}, 400);

    // 5–6. The macOS version and the files.
    auto macos_version = dg::os_version();
    // Decoded before the task starts, so that a bad file is refused straight away with the status
    // and body the decoder chose, and no slot is taken for it.
    auto decoded = dg::decode_user_attachments(body.attachments);
    if (!decoded) return Response::json(decoded.error().body, static_cast<unsigned>(decoded.error().status));

    // 7–8. The report, its key and slot.
    Report report;
    report.email = std::string(tx::trim_unicode(body.email));
    report.title = std::move(title);
    report.attachments = std::move(*decoded);
    report.report_id = body.report_id;
    report.macos_version = std::move(macos_version);
    report.is_template = is_template;
    report.is_suggestion = is_suggestion;
    // Must come before the body is moved into the report on the next line, as it reads the body's
    // id, kind and description. The trimmed title and email are used, so stray spaces around them
    // do not make a new key.
    const auto key = rf::dedupe_key(body.report_id, body.kind, report.title, body.description, report.email);
    report.body = std::move(body);
    std::shared_ptr<rf::ReportSlot> slot;
    // Without a key the slot stays null and is passed on as such.
    if (key) slot = ctx.reports->slots.slot(*key);

    // 9–10. The task runs on a thread of its own, not tied to the request:
    // a client that hangs up does not stop the report.
    ctx.blocking->spawn([ctx, report = std::move(report), slot, res, kind]() mutable {
        std::expected<rf::Sent, dg::WebToCaseError> outcome;
        try {
            // Read inside the try, so that a failure to load the settings also ends in an answer
            // to the client.
            const auto desk = quillo_core::config::help_desk_config();
            // send_once decides whether the road runs at all; for a report it knows as sent it
            // returns Sent::already, and the form is not built again.
            outcome = rf::send_once(slot, [&] { return run_report_task(ctx, desk, report); });
        } catch (const std::exception& e) {
            outcome = std::unexpected(dg::WebToCaseError::unreachable(std::string("report task: ") + e.what()));
        } catch (...) {
            outcome = std::unexpected(dg::WebToCaseError::unreachable("report task: unknown failure"));
        }
        // One answer per outcome: 502 with the error's own JSON, or ok, with alreadySent added
        // when this request posted nothing itself.
        if (!outcome) {
            res.send(Response::json(outcome.error().to_json(), 502));
        } else if (*outcome == rf::Sent::already) {
            quillo_core::applog::durable(fmt::format("[report-bug] {}: already sent, not sent again", kind));
            res.send(Response::json({{"ok", true}, {"alreadySent", true}}));
        } else {
            res.send(Response::json({{"ok", true}}));
        }
    });
    // Tells the route not to answer: the task holds its own copy of the responder and will use it.
    return std::nullopt;
}

}  // namespace

// Both handlers copy the context, but the copies point to the same ReportsState. Registering the
// routes with two separately built contexts would leave the status route blind to the task's
// phases.
void register_report_bug_routes(Router& router, const ReportContext& ctx) {
    router.post(
        "/report-bug",
        [ctx](Request& req, Responder res) {
            auto body = extract::json_as<dg::ReportBugBody>(req, report_bug_body_from_json);
            if (!body) {
                res.send(body.error().response());
                return;
            }
            // Either the refusal is sent here or the task answers later, not both.
            if (auto refusal = handle_report_bug(ctx, std::move(*body), res)) res.send(std::move(*refusal));
        },
        RouteOptions().json().limit(kReportBugBodyLimit));
    router.get(
        "/report-bug/status",
        [ctx](Request& req, Responder res) {
            const std::string id(req.query_value("id").value_or(""));
            const auto phase = ctx.reports->phases.phase_of(id);
            if (!phase) {
                // An id without a phase is a normal answer, not an error, so a client can start
                // polling before its report has been taken up.
                res.send(Response::json({{"ok", true}, {"phase", "unknown"}}));
                return;
            }
            const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(phase->second).count();
            // A negative duration is raised to 0 before the cast; as an unsigned number, -1 would
            // read as an enormous age.
            res.send(Response::json({{"ok", true},
                                     {"phase", rf::phase_name(phase->first)},
                                     {"sinceMs", static_cast<std::uint64_t>(std::max<std::int64_t>(ms, 0))}}));
        },
        RouteOptions().light());
}

}  // namespace quillo_tauri::server
