/*
 * Answers whether a folder is excluded from a cached list, which is read again through the
 * caller's reader once it is too old. One mutex guards the list and its time stamp.
 */
#include "app/server/source_exclusions/source_exclusions.h"

#include "core/source_scan/walk.h"

namespace quillo_tauri::server::source_exclusions {

using quillo_core::fail;

Result<std::vector<std::string>> excluded_dirs(Connection&, std::string_view) {
    return fail("excluded_dirs: not built yet");
}

Result<bool> set_excluded(Connection&, std::string_view, std::string_view, bool) {
    return fail("set_excluded: not built yet");
}

Result<Reconciled> reconcile(Connection&, std::string_view) { return fail("reconcile: not built yet"); }

Result<std::vector<std::pair<std::string, std::uint64_t>>> parked_counts(Connection&, std::string_view,
                                                                         const std::vector<std::string>&) {
    return fail("parked_counts: not built yet");
}

Result<> forget_source(Connection&, std::string_view) { return fail("forget_source: not built yet"); }

Result<> forget_session(Connection&, std::int64_t) { return fail("forget_session: not built yet"); }

bool ExcludedDirsCache::is_excluded(std::string_view rel_dir, const Reader& read, Clock::time_point now) {
    // Held during `read` too: concurrent callers wait for one refresh instead of starting their
    // own, and `read` must not call back into this cache.
    std::lock_guard lock(mu_);
    if (now - stamped_ > kMaxAge) {
        if (auto fresh = read()) dirs_ = std::move(*fresh);
        // Stamped even when the read failed: the former list stays in use and the next try waits
        // another kMaxAge.
        stamped_ = now;
    }
    return quillo_core::source_scan::is_excluded_dir(rel_dir, dirs_);
}

// Returns a copy, since a reference would outlive the lock.
std::vector<std::string> ExcludedDirsCache::dirs() const {
    std::lock_guard lock(mu_);
    return dirs_;
}

}  // namespace quillo_tauri::server::source_exclusions
