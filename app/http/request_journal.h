// The in-memory journal of recent HTTP requests, for the debug route and
// problem reports.
//
// Only the path of a request target is kept: query strings can carry
// authorisation codes and tokens, and this text leaves the machine inside
// problem reports.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "app/http/middleware.h"

namespace quillo_tauri::server::request_journal {

// Requests listed one per line.
inline constexpr std::size_t kRecentShown = 200;
// Busiest paths of the last minute listed.
inline constexpr std::size_t kTopPaths = 10;
inline constexpr std::chrono::seconds kPathWindow{60};

class RequestJournal {
public:
    using Clock = std::chrono::system_clock;

    void record(Clock::time_point at, std::string_view method, std::string_view target, int status,
                std::uint64_t elapsed_ms);
    // "Last {} requests (UTC, oldest first):", one line per request, then
    // "Last minute, by path (requests, total ms):" and the busiest paths.
    std::string dump(Clock::time_point now) const;

private:
    struct Entry {
        Clock::time_point at;
        std::string method;
        std::string path;
        int status;
        std::uint64_t ms;
    };
    mutable std::mutex mu_;
    std::deque<Entry> entries_;
};

// Records in `journal` a request that just ended. Never fails.
void record(RequestJournal& journal, std::string_view method, std::string_view target, int status,
            std::uint64_t elapsed_ms);
// `journal` as text now. Never fails.
std::string dump(const RequestJournal& journal);

// The request log's hook that records every answered request in `journal`.
RequestLogHook recorder(std::shared_ptr<RequestJournal> journal);

}  // namespace quillo_tauri::server::request_journal
