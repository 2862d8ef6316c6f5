/*
 * Finds recent `.ips` crash reports in the user's DiagnosticReports folders and turns one into a
 * short JSON summary. recent_ips_files lists candidates newest first, and newest_crash_report
 * walks that list until parse_ips accepts a report, then returns its raw text and name rather than
 * the summary. parse_ips reads fields through small helpers that turn missing or mistyped members
 * into null or a default, so an odd report yields a sparser summary instead of an exception.
 */
#include "core/diagnostics/lr_crash_reports.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <fstream>
#include <system_error>

#include <fmt/format.h>

#include "core/text/text.h"

namespace quillo_core::diagnostics::lr_crash_reports {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using quillo_core::taxonomy::trim_unicode;
using quillo_core::taxonomy::utf8_lossy;
using quillo_core::taxonomy::valid_utf8;

// A modification time in nanoseconds since the epoch.
std::optional<long long> lstat_mtime(const fs::path& p) {
    // lstat takes the time of a symbolic link itself, not of the file it points to.
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return std::nullopt;
    return static_cast<long long>(st.st_mtim.tv_sec) * 1'000'000'000LL + st.st_mtim.tv_nsec;
}

// A member of an object, or null for anything that is not an object or
// lacks it: a report of the wrong shape reads as missing members.
const json& member(const json& j, const char* key) {
    // Static because a reference is returned and must outlive the call. Otherwise the result
    // points into j, so j has to stay alive while it is used.
    static const json null_value;
    if (!j.is_object()) return null_value;
    const auto it = j.find(key);
    return it == j.end() ? null_value : *it;
}

json text_or_null(const json& j) {
    return j.is_string() ? j : json();
}

std::optional<std::uint64_t> non_negative(const json& j) {
    // Unsigned is tested first because is_number_integer is also true for unsigned values, and one
    // above INT64_MAX would not survive the signed read below. Floating-point numbers give
    // nullopt.
    if (j.is_number_unsigned()) return j.get<std::uint64_t>();
    if (j.is_number_integer()) {
        const auto v = j.get<std::int64_t>();
        if (v >= 0) return static_cast<std::uint64_t>(v);
    }
    return std::nullopt;
}

// Symbol "foo" at location 12 in image "libX" gives "foo + 12 (libX)"; without a symbol, an image
// offset of 4096 gives "libX + 4096". An index with no named image, say 7, shows as "image#7", and
// a frame without a usable index as "?".
std::string frame_text(const json& frame, const json& used_images) {
    std::string image;
    if (const auto index = non_negative(member(frame, "imageIndex"))) {
        // The size test must come first: indexing a const json array past its end is undefined. It
        // also compares the full 64-bit index before the cast.
        if (used_images.is_array() && used_images.size() > *index &&
            member(used_images[static_cast<std::size_t>(*index)], "name").is_string())
            image = member(used_images[static_cast<std::size_t>(*index)], "name").get<std::string>();
        else
            image = fmt::format("image#{}", *index);
    } else {
        image = "?";
    }
    const json& symbol = member(frame, "symbol");
    if (symbol.is_string())
        return fmt::format("{} + {} ({})", symbol.get<std::string>(),
                           non_negative(member(frame, "symbolLocation")).value_or(0), image);
    return fmt::format("{} + {}", image, non_negative(member(frame, "imageOffset")).value_or(0));
}

bool any_contains(const std::vector<std::string>& frames, std::string_view needle) {
    return std::ranges::any_of(frames, [&](const std::string& f) { return f.find(needle) != std::string::npos; });
}

}  // namespace

std::vector<fs::path> recent_ips_files(std::string_view prefix) {
    return recent_ips_files(prefix, std::chrono::system_clock::now());
}

std::vector<fs::path> recent_ips_files(std::string_view prefix, std::chrono::system_clock::time_point now) {
    const char* home = std::getenv("HOME");
    if (home == nullptr) return {};
    // Nanoseconds since the epoch, the same unit lstat_mtime returns, so the two compare directly.
    // A file exactly at the cutoff is kept.
    const long long cutoff =
        std::chrono::duration_cast<std::chrono::nanoseconds>((now - kMaxAge).time_since_epoch()).count();

    const fs::path reports = fs::path(home) / "Library" / "Logs" / "DiagnosticReports";
    std::vector<std::pair<long long, fs::path>> kept;
    for (const fs::path& folder : {reports, reports / "Retired"}) {
        std::error_code ec;
        fs::directory_iterator it(folder, ec);
        // A folder that is absent or cannot be opened is passed over, so the other one still
        // contributes.
        if (ec) continue;
        for (const fs::directory_iterator end; it != end; it.increment(ec)) {
            if (ec) break;
            const fs::path& p = it->path();
            const std::string name = utf8_lossy(p.filename().native());
            if (!name.starts_with(prefix) || !name.ends_with(".ips")) continue;
            const auto mtime = lstat_mtime(p);
            if (!mtime || *mtime < cutoff) continue;
            kept.emplace_back(*mtime, p);
        }
    }
    // Newest first; newest_crash_report relies on this order. Equal times keep the order found,
    // with the main folder ahead of Retired.
    std::ranges::stable_sort(kept, [](const auto& a, const auto& b) { return a.first > b.first; });
    std::vector<fs::path> out;
    out.reserve(kept.size());
    for (auto& [_, p] : kept) out.push_back(std::move(p));
    return out;
}

std::optional<CrashReport> newest_crash_report(std::string_view prefix) {
    for (const fs::path& p : recent_ips_files(prefix)) {
        struct stat st {};
        if (::stat(p.c_str(), &st) != 0) return std::nullopt;
        if (static_cast<std::uintmax_t>(st.st_size) > kMaxReportBytes) continue;
        std::ifstream in(p, std::ios::binary);
        if (!in) continue;
        // Read one byte past the limit: a report that grew since its size
        // was taken is passed over as well, never returned whole.
        std::string text(kMaxReportBytes + 1, '\0');
        in.read(text.data(), static_cast<std::streamsize>(text.size()));
        // Reading a file shorter than the buffer sets eof and fail but not bad, so only a real I/O
        // error is skipped here. gcount then gives the length actually read.
        if (in.bad()) continue;
        text.resize(static_cast<std::size_t>(in.gcount()));
        if (text.size() > kMaxReportBytes || !valid_utf8(text)) continue;
        if (!p.has_filename()) return std::nullopt;
        std::string name = utf8_lossy(p.filename().native());
        // The summary serves only as a test here. The text is moved out after parsing, which is
        // fine because the parsed JSON holds its own copies.
        if (parse_ips(text, name)) return CrashReport{std::move(text), std::move(name)};
    }
    return std::nullopt;
}

// The first line is one JSON document, the header, and everything after it is a second, the body.
// Text without a newline, or with either part unparsable, gives nullopt.
std::optional<json> parse_ips(std::string_view text, std::string_view file_name) {
    const auto newline = text.find('\n');
    if (newline == std::string_view::npos) return std::nullopt;
    const auto head_text = trim_unicode(text.substr(0, newline));
    const auto body_text = trim_unicode(text.substr(newline + 1));

    // With the last argument false, a syntax error gives a discarded value instead of throwing.
    const json header = json::parse(head_text, nullptr, false);
    if (header.is_discarded()) return std::nullopt;
    // 309 is a crash; a header without a textual bug type is taken as one.
    const json& bug_type = member(header, "bug_type");
    // An empty bug type passes as well; any other string than "309" rejects the report.
    if (bug_type.is_string() && bug_type != "309" && bug_type != "") return std::nullopt;
    const json body = json::parse(body_text, nullptr, false);
    if (body.is_discarded()) return std::nullopt;

    const std::uint64_t index = non_negative(member(body, "faultingThread")).value_or(0);
    const json& threads = member(body, "threads");
    const json* thread = nullptr;
    // Points into body, which must outlive it. It stays null when the index is beyond the list,
    // leaving the frames empty and the thread name null.
    if (threads.is_array() && threads.size() > index) thread = &threads[static_cast<std::size_t>(index)];

    std::vector<std::string> frames;
    if (thread != nullptr) {
        const json& list = member(*thread, "frames");
        if (list.is_array()) {
            const json& used_images = member(body, "usedImages");
            // Only the first ten frames are kept, and the known* flags below search just these, so
            // a name in the eleventh does not count.
            for (std::size_t i = 0; i < list.size() && i < 10; ++i) frames.push_back(frame_text(list[i], used_images));
        }
    }

    // Starts as null. A "name" that is present but not a string also gives null, without falling
    // back to the queue.
    json thread_name;
    if (thread != nullptr) {
        // The name when the thread has one, else its dispatch queue.
        if (thread->is_object() && thread->contains("name"))
            thread_name = text_or_null((*thread)["name"]);
        else
            thread_name = text_or_null(member(*thread, "queue"));
    }

    const json& exception = member(body, "exception");
    json summary = json::object();
    summary["app"] = text_or_null(member(header, "app_name"));
    summary["appVersion"] = text_or_null(member(header, "app_version"));
    summary["exceptionType"] = text_or_null(member(exception, "type"));
    summary["faultingThreadName"] = thread_name;
    // Made valid UTF-8 because nlohmann's dump throws by default on invalid strings.
    summary["file"] = utf8_lossy(file_name);
    // Both names are needed, but they may sit in different frames and in either order. Matching
    // covers the whole frame text, image name included.
    summary["knownCfstreamRace"] = any_contains(frames, "CFStreamClose") && any_contains(frames, "CFArrayGetCount");
    // One of these four names is enough.
    summary["knownDuckdbOptimizer"] = any_contains(frames, "ExpressionMatcher") ||
                                      any_contains(frames, "ExpressionRewriter") ||
                                      any_contains(frames, "Optimizer::") ||
                                      any_contains(frames, "CreatePreparedStatement");
    // Needs the task name together with at least one of the two destructors; a destructor alone
    // leaves it false.
    summary["knownDuckdbTeardown"] = any_contains(frames, "PipelineTask::ExecuteTask") &&
                                     (any_contains(frames, "~PipelineExecutor") ||
                                      any_contains(frames, "~ExpressionState"));
    summary["osVersion"] = text_or_null(member(header, "os_version"));
    summary["signal"] = text_or_null(member(exception, "signal"));
    summary["timestamp"] = text_or_null(member(header, "timestamp"));
    summary["topFrames"] = frames;
    return summary;
}

}  // namespace quillo_core::diagnostics::lr_crash_reports
