/*
 * Keeps recent requests in a deque under a mutex and renders them as text. `recorder` makes the
 * hook for the request log; it passes through the free `record`, which adds the time and holds
 * back exceptions, to the method that stores and trims. `dump` reads the same deque twice, once
 * for the latest requests and once for totals by path.
 */
#include "app/http/request_journal.h"

#include <algorithm>
#include <ctime>
#include <map>
#include <tuple>
#include <vector>

#include <fmt/format.h>

#include "core/support/best_effort.h"

namespace quillo_tauri::server::request_journal {

namespace {

// Entries kept at most, whatever the pace, to bound memory under a flood.
constexpr std::size_t kMaxKept = 50'000;

// Text with control characters made visible, so that a request cannot forge
// lines of the dump.
std::string visible(std::string_view s) {
    // Each control byte becomes one '?'. Bytes from 0x80 up pass unchanged, so UTF-8 text stays
    // readable.
    std::string out;
    out.reserve(s.size());
    for (char c : s) {
        unsigned char u = static_cast<unsigned char>(c);
        out += (u < 0x20 || u == 0x7f) ? '?' : c;
    }
    return out;
}

// The path part of a request target.
std::string path_of(std::string_view target) { return visible(target.substr(0, target.find_first_of("?#"))); }

std::string utc_millis(RequestJournal::Clock::time_point t) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
    // A time before 1970 is shown as the epoch, since a negative remainder would spoil the
    // three-digit milliseconds.
    if (ms < 0) ms = 0;
    std::time_t secs = static_cast<std::time_t>(ms / 1000);
    std::tm tm{};
    ::gmtime_r(&secs, &tm);
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                       tm.tm_hour, tm.tm_min, tm.tm_sec, ms % 1000);
}

}  // namespace

void RequestJournal::record(Clock::time_point at, std::string_view method, std::string_view target, int status,
                            std::uint64_t elapsed_ms) {
    // The strings are copied before the lock is taken, which keeps the time under it short.
    Entry e{at, visible(method), path_of(target), status, elapsed_ms};
    std::lock_guard lk(mu_);
    // Trimming happens only when a request is added. After a quiet spell old entries are still
    // here, so `dump` checks ages itself.
    entries_.push_back(std::move(e));
    // Keep the newest kRecentShown, plus whatever the per-path window needs.
    while (entries_.size() > kMaxKept ||
           (entries_.size() > kRecentShown && at - entries_.front().at > kPathWindow))
        entries_.pop_front();
}

std::string RequestJournal::dump(Clock::time_point now) const {
    std::lock_guard lk(mu_);
    // Capped by the number of entries, so the iterator below cannot start before the beginning.
    std::size_t shown = std::min(entries_.size(), kRecentShown);
    std::string out = fmt::format("Last {} requests (UTC, oldest first):\n", shown);
    for (auto it = entries_.end() - static_cast<std::ptrdiff_t>(shown); it != entries_.end(); ++it)
        out += fmt::format("  {} {} {} {} {} ms\n", utc_millis(it->at), it->method, it->path, it->status, it->ms);

    std::map<std::string, std::pair<std::uint64_t, std::uint64_t>> by_path;
    for (const auto& e : entries_) {
        // An entry can be later than `now` when it was recorded while `dump` waited for the lock,
        // or when the system clock was set back. It is listed above but left out of the totals.
        if (e.at > now || now - e.at > kPathWindow) continue;
        auto& [count, total] = by_path[e.path];
        ++count;
        total += e.ms;
    }
    std::vector<std::tuple<std::string, std::uint64_t, std::uint64_t>> rows;
    for (auto& [path, ct] : by_path) rows.emplace_back(path, ct.first, ct.second);
    // Most requests first, then the larger total time, then the path, so equal rows keep a fixed
    // order. With (count, ms), (5, 90) comes before (5, 40), and both before (3, 900).
    std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) {
        if (std::get<1>(a) != std::get<1>(b)) return std::get<1>(a) > std::get<1>(b);
        if (std::get<2>(a) != std::get<2>(b)) return std::get<2>(a) > std::get<2>(b);
        return std::get<0>(a) < std::get<0>(b);
    });
    if (rows.size() > kTopPaths) rows.resize(kTopPaths);
    out += "\nLast minute, by path (requests, total ms):\n";
    for (const auto& [path, count, total] : rows) out += fmt::format("  {} {} {}\n", path, count, total);
    return out;
}

void record(RequestJournal& journal, std::string_view method, std::string_view target, int status,
            std::uint64_t elapsed_ms) {
    // This runs on the thread that answers the request; a failure such as lack of memory costs the
    // journal entry, not the answer.
    try {
        journal.record(RequestJournal::Clock::now(), method, target, status, elapsed_ms);
    } catch (...) {
        quillo_core::log_caught("request journal: request not recorded");
    }
}

std::string dump(const RequestJournal& journal) {
    try {
        return journal.dump(RequestJournal::Clock::now());
    } catch (...) {
        quillo_core::log_caught("request journal: not listed");
        return "Last 0 requests (UTC, oldest first):\n";
    }
}

RequestLogHook recorder(std::shared_ptr<RequestJournal> journal) {
    // The captured pointer keeps the journal alive as long as the hook. Milliseconds are
    // truncated: 12.9 is recorded as 12.
    return [journal = std::move(journal)](const RequestRecord& r) {
        record(*journal, r.method, r.path, static_cast<int>(r.status), static_cast<std::uint64_t>(r.millis));
    };
}

}  // namespace quillo_tauri::server::request_journal
