/*
 * Builds the report archive: the report text, then logs and diagnostics unless the report is a
 * suggestion, then the user's attachments. The diagnostics come over HTTP from the program's own
 * route, while the logs are read at the same time. Each collecting step has a time limit, and
 * whatever does not arrive is left out, so the archive can still be made.
 */
#include "app/diagnostics/report_archive.h"

#include <curl/curl.h>

#include <future>
#include <mutex>

#include "app/diagnostics/report_logs.h"
#include "app/http/local_auth.h"
#include "core/diagnostics/report_body.h"
#include "core/diagnostics/zip_bundle.h"
#include "core/support/config.h"

namespace quillo_tauri::server {

namespace dg = quillo_core::diagnostics;
namespace rf = quillo_core::diagnostics::report_fallback;

namespace {

// curl may call this several times for one body, with data that is not null-terminated. Returning
// any number other than the bytes received would abort the transfer.
size_t append_body(char* data, size_t size, size_t n, void* user) {
    static_cast<std::string*>(user)->append(data, size * n);
    return size * n;
}

// GET <base>/debug/diagnostics with the token; the body of a 2xx answer.
std::optional<std::string> fetch_diagnostics(const std::string& base, const std::string& token,
                                             std::chrono::milliseconds timeout) {
    // Global initialisation has to come before the first handle and must not race, as fetches may
    // start on different threads.
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    CURL* c = curl_easy_init();
    if (!c) return std::nullopt;
    const std::string url = base + "/debug/diagnostics";
    const std::string header = std::string(local_auth::kTokenHeader) + ": " + token;
    curl_slist* headers = curl_slist_append(nullptr, header.c_str());
    std::string body;
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    // Keeps curl from using signals for its timeouts, which matters because this runs on a
    // secondary thread.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http");
    curl_easy_setopt(c, CURLOPT_PROXY, "");
    // A redirect is not followed, so the token goes only to the given base; a 302 answer ends as
    // no diagnostics.
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &append_body);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
    const CURLcode rc = curl_easy_perform(c);
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    // The list has to outlive the transfer, since curl keeps only a pointer to it.
    curl_slist_free_all(headers);
    curl_easy_cleanup(c);
    if (rc != CURLE_OK || status < 200 || status > 299) return std::nullopt;
    return body;
}

// os_version on the blocking pool, given up on after `timeout`.
std::string bounded_os_version(BlockingPool& pool, std::chrono::milliseconds timeout) {
    auto done = std::make_shared<std::promise<std::optional<std::string>>>();
    auto result = done->get_future();
    pool.spawn([done] {
        try {
            done->set_value(dg::os_version());
        } catch (...) {
            done->set_exception(std::current_exception());
        }
    });
    // Giving up leaves the task running; it shares ownership of the promise, so its late result
    // has somewhere to go.
    if (result.wait_for(timeout) != std::future_status::ready) return {};
    try {
        return result.get().value_or("");
    } catch (...) {
        return {};
    }
}

}  // namespace

FallbackCollection fallback_collection(const FallbackCollectionContext& ctx) {
    // Runs on its own thread with copies of its inputs, so the total wait is about the longer of
    // the two steps, not their sum.
    auto fetch = std::async(std::launch::async, [base = ctx.base_url, token = ctx.token, t = ctx.fetch_timeout] {
        return fetch_diagnostics(base, token, t);
    });
    FallbackCollection out;
    out.logs = read_report_log_files_bounded(*ctx.pool, ctx.journal, ctx.logs_timeout);
    out.diagnostics = fetch.get();
    return out;
}

quillo_core::Result<std::string> build_archive(const rf::FallbackReport& report, const FallbackCollectionContext& ctx) {
    const std::string version = bounded_os_version(*ctx.pool, ctx.os_version_timeout);
    std::vector<dg::ZipEntry> entries{{"quillo-report.txt", rf::report_text(report, version)}};
    // A suggestion carries no logs or diagnostics, only the report text and its attachments.
    if (!dg::is_suggestion_kind(report.kind)) {
        auto collected = fallback_collection(ctx);
        for (auto& e : collected.logs) entries.push_back(std::move(e));
        if (collected.diagnostics) entries.push_back({"quillo-diagnostics.json", std::move(*collected.diagnostics)});
    }
    // The data folder's paths name the user: the home folder is sent as ~
    // (the user's own attachments are sent as they are).
    if (const auto home = quillo_core::config::home_dir()) dg::home_as_tilde(entries, home->string());
    // Collected after all generated entries are in place, so the attachments are named with every
    // used name known.
    std::vector<std::string> taken;
    for (const auto& e : entries) taken.push_back(e.name);
    for (auto& e : rf::attachment_entries(report.attachments, std::move(taken))) entries.push_back(std::move(e));
    return dg::zip_diagnostics(entries);
}

}  // namespace quillo_tauri::server
