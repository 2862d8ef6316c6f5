/*
 * Sorts I/O errors into three classes and gives fixed answers to the health questions: the probe
 * reports no failure, and both Reachability queries answer true, whatever refresh or record was
 * told before.
 */
#include "core/source_health.h"

namespace quillo_core::source_health {

IoClass IoClass::of(const std::error_code& ec) {
    // Comparing with std::errc goes by meaning, not by raw number, so codes of the system category
    // match as well as generic ones.
    if (ec == std::errc::permission_denied || ec == std::errc::operation_not_permitted)
        return PermissionDenied;
    if (ec == std::errc::no_such_file_or_directory) return NotFound;
    return Other;
}

// The generic category reads `err` as a POSIX errno value, so ENOENT becomes NotFound.
IoClass IoClass::of(int err) { return of(std::error_code(err, std::generic_category())); }

std::optional<ProbeFailure> probe_source(const std::filesystem::path&,
                                         const std::optional<std::filesystem::path>&) {
    return std::nullopt;
}

struct Reachability::Completion {};

Reachability::Reachability(Options options) : options_(std::move(options)) {}
std::shared_ptr<Reachability> Reachability::create() { return create(Options{}); }
std::shared_ptr<Reachability> Reachability::create(Options options) {
    return std::shared_ptr<Reachability>(new Reachability(std::move(options)));
}
void Reachability::refresh(std::span<const std::string>, Clock::duration) {}
bool Reachability::reachable(const std::string&) const { return true; }
void Reachability::record(const std::string&, bool) {}
bool Reachability::metadata_readable(const std::string&) { return true; }
void Reachability::probe_thread(const std::string&, const std::shared_ptr<Completion>&) {}

}  // namespace quillo_core::source_health
