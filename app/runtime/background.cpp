/*
 * Keeps the running passes in one mutex-guarded map, and separately judges from values the caller
 * gathered whether background writers are active. The two halves share no state: a registered pass
 * does not by itself make background_writing true.
 */
#include "app/runtime/background.h"

namespace quillo_tauri::server {

namespace background {

bool Passes::is_running(std::string_view name) const {
    std::lock_guard lk(mu_);
    return passes_.find(name) != passes_.end();
}

void Passes::begin(std::string_view name, std::uint64_t total) {
    std::lock_guard lk(mu_);
    passes_.insert_or_assign(std::string(name), PassProgress{total, 0});
}

void Passes::advance(std::string_view name, std::uint64_t done) {
    std::lock_guard lk(mu_);
    auto it = passes_.find(name);
    // A name not registered starts with total 0, so its done count can exceed its total.
    if (it == passes_.end()) it = passes_.emplace(std::string(name), PassProgress{}).first;
    it->second.done += done;
}

void Passes::end(std::string_view name) {
    std::lock_guard lk(mu_);
    auto it = passes_.find(name);
    if (it != passes_.end()) passes_.erase(it);
}

std::map<std::string, PassProgress> Passes::snapshot() const {
    std::lock_guard lk(mu_);
    // Built from a range because the member map's transparent comparator makes it a different type
    // from the returned one.
    return {passes_.begin(), passes_.end()};
}

}  // namespace background

bool background_writing(const BackgroundWritingInputs& in) {
    if (in.last_background_write_ms != 0) {
        // A clock before 1970 reads as 0, and a stamp ahead of the clock has
        // no age yet: both count as recent.
        std::uint64_t now = in.now_unix_ms.value_or(0);
        // Unsigned subtraction would wrap for a stamp ahead of the clock. With a stamp of 5,000, a
        // clock of 20,000 still counts as recent and 20,001 does not.
        std::uint64_t age = now > in.last_background_write_ms ? now - in.last_background_write_ms : 0;
        if (age <= static_cast<std::uint64_t>(kBackgroundWriteRecentMs)) return true;
    }
    // The active flag alone is not enough: without a progress time the recalculation does not
    // count.
    if (in.recalc_active && in.recalc_last_progress) {
        auto age = in.now_steady - *in.recalc_last_progress;
        if (age <= kRecalcProgressRecent) return true;
    }
    return false;
}

std::optional<std::uint64_t> unix_now_ms() {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count();
    if (ms < 0) return std::nullopt;
    return static_cast<std::uint64_t>(ms);
}

void stamp_background_write(std::atomic<std::uint64_t>& stamp) {
    // Before 1970 there is no meaningful stamp; 1 still marks "written".
    stamp.store(unix_now_ms().value_or(1), std::memory_order_relaxed);
}

}  // namespace quillo_tauri::server
