// The read-failure breaker of a source scan.
//
// When the disk or share behind a source goes away, every remaining file
// fails to read the same way. The scan's workers share one breaker and tell
// it of each read; at the twentieth consecutive failure of one class it
// trips, once, so the scan can pause its batch with a reason instead of
// recording thousands of identical failures. A tripped breaker stays tripped
// for the rest of its scan; a new scan makes a new breaker.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/sources/source_health.h"

namespace quillo_core::ingest_breaker {

using source_health::IoClass;

// Consecutive failures of one class that trip a breaker by default.
inline constexpr std::uint64_t kDefaultThreshold = 20;

// "source_permission_denied", "source_not_found" or "source_io_error".
std::string_view reason_code(IoClass cls);

// The failure that tripped the breaker.
struct Trip {
    std::string error;  // text of the first failure of the run
    std::uint64_t count = 0;
    IoClass cls = IoClass::Other;

    // The pause reason shown to the user: "{reason code}: {error}".
    std::string halted_value() const;
};

class IngestBreaker {
public:
    explicit IngestBreaker(std::uint64_t threshold = kDefaultThreshold) : threshold_(threshold) {}
    IngestBreaker(const IngestBreaker&) = delete;
    IngestBreaker& operator=(const IngestBreaker&) = delete;

    // Counts one read failure. A failure of another class than the current
    // run starts a new run at 1. Returns the trip exactly once, when the run
    // reaches the threshold; nothing before and nothing after.
    std::optional<Trip> record_failure(IoClass cls, std::string_view error);
    // A good read ends the current run, unless the breaker has tripped.
    void record_success();

    bool tripped() const;
    std::uint64_t threshold() const { return threshold_; }

private:
    const std::uint64_t threshold_;
    mutable std::mutex mu_;
    std::string error_;
    std::uint64_t count_ = 0;
    std::optional<IoClass> cls_;
    bool tripped_ = false;
};

}  // namespace quillo_core::ingest_breaker
