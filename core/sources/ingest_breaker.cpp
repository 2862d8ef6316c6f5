/*
 * Counts consecutive read failures of one class under a mutex and hands the trip to a single
 * caller; after that both recorders return early, so a later success cannot undo it.
 */
#include "core/sources/ingest_breaker.h"

#include <fmt/format.h>

namespace quillo_core::ingest_breaker {

std::string_view reason_code(IoClass cls) {
    switch (cls) {
        case IoClass::PermissionDenied: return "source_permission_denied";
        case IoClass::NotFound: return "source_not_found";
        case IoClass::Other: break;
    }
    return "source_io_error";
}

std::string Trip::halted_value() const { return fmt::format("{}: {}", reason_code(cls), error); }

std::optional<Trip> IngestBreaker::record_failure(IoClass cls, std::string_view error) {
    std::lock_guard lock(mu_);
    if (tripped_) return std::nullopt;
    // cls_ is empty before the first failure and after a success, so this comparison then fails
    // and a run starts at 1 with this error's text. Later errors of the run are counted but their
    // text is dropped.
    if (cls_ == cls) {
        ++count_;
    } else {
        cls_ = cls;
        count_ = 1;
        error_ = std::string(error);
    }
    if (count_ < threshold_) return std::nullopt;
    tripped_ = true;
    return Trip{error_, count_, cls};
}

void IngestBreaker::record_success() {
    std::lock_guard lock(mu_);
    if (tripped_) return;
    cls_.reset();
    count_ = 0;
    error_.clear();
}

bool IngestBreaker::tripped() const {
    std::lock_guard lock(mu_);
    return tripped_;
}

}  // namespace quillo_core::ingest_breaker
