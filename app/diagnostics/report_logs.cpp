/*
 * Collects a report's log entries in memory. The collector visits its sources in a fixed order and
 * appends just what could be read, so a missing log shortens the list instead of failing the
 * report. The bounded variant runs that same collector on the blocking pool and receives the list
 * through a promise and its future, so a slow disk costs the caller no more than the time-out.
 */
#include "app/diagnostics/report_logs.h"

#include <filesystem>
#include <future>

#include "core/diagnostics/lr_crash_reports.h"
#include "core/support/applog.h"
#include "core/support/atomic_file.h"
#include "core/support/config.h"

namespace quillo_tauri::server {

namespace dg = quillo_core::diagnostics;
namespace fs = std::filesystem;
namespace cr = quillo_core::diagnostics::lr_crash_reports;

namespace {

std::string tail_of(std::string text) {
    // The cap counts bytes, not lines: a text of 131,080 bytes loses its first 8, so the kept part
    // may begin in mid-line. The size test also keeps the unsigned subtraction from wrapping on a
    // shorter text.
    if (text.size() > kReportLogTailBytes) text.erase(0, text.size() - kReportLogTailBytes);
    return text;
}

std::optional<dg::ZipEntry> tail_entry(const std::optional<fs::path>& path, const char* name) {
    if (!path) return std::nullopt;
    auto text = quillo_core::read_file(*path);
    if (!text) return std::nullopt;
    return dg::ZipEntry{name, tail_of(std::move(*text))};
}

}  // namespace

std::optional<dg::ZipEntry> read_app_log_tail() {
    return tail_entry(quillo_core::applog::log_path(), "quillo-app.log");
}

std::vector<dg::ZipEntry> report_log_files(const request_journal::RequestJournal& journal) {
    std::vector<dg::ZipEntry> out;
    if (auto home = quillo_core::config::home_dir()) {
        const fs::path candidates[] = {*home / "Documents" / "quillo-plugin.log",
                                       *home / "OneDrive" / "Documents" / "quillo-plugin.log"};
        for (const auto& p : candidates) {
            // The error_code overload makes a failed check count as "not there" instead of
            // throwing.
            std::error_code ec;
            if (!fs::is_regular_file(p, ec)) continue;
            // The first that exists decides, readable or not.
            if (auto e = tail_entry(p, "quillo-plugin.log")) out.push_back(std::move(*e));
            break;
        }
    }
    for (auto prefix : {cr::kLightroomPrefix, cr::kQuilloPrefix})
        if (auto report = cr::newest_crash_report(prefix))
            out.push_back({std::move(report->file_name), std::move(report->text)});
    if (auto app = read_app_log_tail()) out.push_back(std::move(*app));
    if (auto perf = tail_entry(quillo_core::applog::perf_log_path(), "quillo-perf.log")) out.push_back(std::move(*perf));
    out.push_back({"quillo-requests.log", request_journal::dump(journal)});
    return out;
}

std::vector<dg::ZipEntry> read_report_log_files_bounded(BlockingPool& pool,
                                                        std::shared_ptr<const request_journal::RequestJournal> journal,
                                                        std::chrono::milliseconds timeout) {
    // The task holds its own reference to the promise, because it can still be running after this
    // function has timed out and returned.
    auto done = std::make_shared<std::promise<std::vector<dg::ZipEntry>>>();
    auto result = done->get_future();
    pool.spawn([done, journal = std::move(journal)] {
        try {
            done->set_value(report_log_files(*journal));
        } catch (...) {
            done->set_exception(std::current_exception());
        }
    });
    // A future that comes from a promise does not block in its destructor, so returning here
    // really leaves the late task behind.
    if (result.wait_for(timeout) != std::future_status::ready) return {};
    try {
        return result.get();
    } catch (...) {
        return {};
    }
}

}  // namespace quillo_tauri::server
