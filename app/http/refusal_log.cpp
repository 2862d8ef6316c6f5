#include "app/http/refusal_log.h"

#include <optional>
#include <vector>

#include <fmt/format.h>

#include "core/support/applog.h"

namespace quillo_tauri::server {

RefusalLog::RefusalLog()
    : RefusalLog([](std::string_view line) { quillo_core::applog::durable(line); }, [] { return Clock::now(); }) {}

RefusalLog::RefusalLog(Sink sink, std::function<Clock::time_point()> now, Clock::duration window)
    : sink_(std::move(sink)), now_(std::move(now)), window_(window) {}

RefusalLog::~RefusalLog() {
    std::vector<std::string> pending;
    {
        std::lock_guard lock(mu_);
        for (const auto& [kind, b] : bursts_) {
            if (b.counted > 0) pending.push_back(summary(kind, b));
        }
    }
    for (const auto& line : pending) sink_(line);
}

std::string RefusalLog::summary(std::string_view kind, const Burst& b) {
    return fmt::format("{}: {} more refused since the last line (latest: {})", kind, b.counted, b.latest);
}

void RefusalLog::note(std::string_view kind, std::string line) {
    const Clock::time_point now = now_();
    // Written after the lock is released: the sink flushes to disk.
    std::optional<std::string> counted, full;
    {
        std::lock_guard lock(mu_);
        auto [it, created] = bursts_.try_emplace(std::string(kind));
        Burst& b = it->second;
        if (created || now - b.last_seen >= window_) {
            // Quiet for a whole window: what the last burst still counted,
            // then this one in full as the start of a new burst.
            if (b.counted > 0) counted = summary(kind, b);
            full = std::move(line);
            b.counted = 0;
            b.latest.clear();
            b.window_start = now;
        } else if (now - b.window_start >= window_) {
            // The burst goes on: its count for the window that ended, and
            // this one counted in the next.
            if (b.counted > 0) counted = summary(kind, b);
            b.counted = 1;
            b.latest = std::move(line);
            b.window_start = now;
        } else {
            ++b.counted;
            b.latest = std::move(line);
        }
        b.last_seen = now;
    }
    if (counted) sink_(*counted);
    if (full) sink_(*full);
}

}  // namespace quillo_tauri::server
