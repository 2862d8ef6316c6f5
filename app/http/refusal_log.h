// Durable lines for refused requests, at a bounded rate.
//
// Every durable line is flushed to disk, so a client that sends hundreds of
// refused requests a second would slow every other request behind the log
// and rotate the real history away. Per kind of refusal, the first one of
// a burst is written in full; the ones after it are counted, and a summary
// line with the count and the latest one is written once each window while
// the burst goes on. A burst ends once a whole window passes with nothing
// to count; a count still pending is written by the next refusal of its kind
// or when the log ends.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

namespace quillo_tauri::server {

class RefusalLog {
public:
    using Clock = std::chrono::steady_clock;
    using Sink = std::function<void(std::string_view)>;

    static constexpr std::chrono::seconds kWindow{5};

    // Writes to the durable log.
    RefusalLog();
    // For tests: where the lines go and what time it is.
    RefusalLog(Sink sink, std::function<Clock::time_point()> now, Clock::duration window = kWindow);
    ~RefusalLog();  // writes the counts still pending
    RefusalLog(const RefusalLog&) = delete;
    RefusalLog& operator=(const RefusalLog&) = delete;

    // One refused request; `kind` groups refusals counted together (the
    // layer that refused), `line` is its full description.
    void note(std::string_view kind, std::string line);

private:
    struct Burst {
        Clock::time_point window_start;
        Clock::time_point last_seen;
        std::uint64_t counted = 0;  // since window_start, not yet written
        std::string latest;
    };
    static std::string summary(std::string_view kind, const Burst& b);

    Sink sink_;
    std::function<Clock::time_point()> now_;
    Clock::duration window_;
    std::mutex mu_;
    std::map<std::string, Burst, std::less<>> bursts_;
};

}  // namespace quillo_tauri::server
