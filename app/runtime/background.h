// Background work bookkeeping: the registry of running background passes,
// and the test that tells readers whether background writers are active.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace quillo_tauri::server {

namespace background {

struct PassProgress {
    std::uint64_t total = 0;
    std::uint64_t done = 0;
};

// The registry of running background passes ("geoPrior", ...), each with a
// total and a done count. The server state owns one; the passes report to it
// and the progress readers read it. Thread-safe.
class Passes {
public:
    bool is_running(std::string_view name) const;
    // Registers (or restarts) a pass with its total and nothing done.
    void begin(std::string_view name, std::uint64_t total);
    // Adds `done` to the pass's done count, registering the pass when absent.
    void advance(std::string_view name, std::uint64_t done);
    void end(std::string_view name);
    // The passes running now, by name.
    std::map<std::string, PassProgress> snapshot() const;

private:
    mutable std::mutex mu_;
    std::map<std::string, PassProgress, std::less<>> passes_;
};

}  // namespace background

// A background write counts as recent while at most this old.
inline constexpr std::int64_t kBackgroundWriteRecentMs = 15'000;
// Thumbnail recalculation progress counts as recent while at most this old.
inline constexpr std::chrono::seconds kRecalcProgressRecent{45};

struct BackgroundWritingInputs {
    // Last background write, Unix milliseconds; 0 when none.
    std::uint64_t last_background_write_ms = 0;
    // The wall clock in Unix milliseconds; none when it reads before 1970.
    std::optional<std::uint64_t> now_unix_ms;
    // Thumbnail recalculation: active flag and time of its last progress.
    bool recalc_active = false;
    std::optional<std::chrono::steady_clock::time_point> recalc_last_progress;
    std::chrono::steady_clock::time_point now_steady;
};

// True while background writers are active: a background write at most
// 15,000 ms ago (a clock before 1970 counts as recent), or an active
// thumbnail recalculation that progressed at most 45 s ago.
bool background_writing(const BackgroundWritingInputs& in);

// The wall clock in Unix milliseconds; none when it reads before 1970.
std::optional<std::uint64_t> unix_now_ms();

// Records a background write now in a last-background-write stamp.
void stamp_background_write(std::atomic<std::uint64_t>& stamp);

}  // namespace quillo_tauri::server
