/*
 * Keeps one crash record for the process and renders it as JSON under its lock.
 */
#include "app/shell/webview_guard.h"

namespace quillo_tauri::shell::webview_guard {

namespace {

template <class T>
nlohmann::json or_null(const std::optional<T>& v) {
    return v ? nlohmann::json(*v) : nlohmann::json(nullptr);
}

}  // namespace

Stats& STATS() {
    static Stats s;
    return s;
}

nlohmann::json stats_json() {
    auto& s = STATS();
    // Held until the JSON is built, because r may refer into the shared record.
    std::lock_guard lk(s.mu);
    // Stands in for a missing record, so both cases share one rendering.
    const CrashStats empty;
    const CrashStats& r = s.record ? *s.record : empty;
    return {{"count", r.count},
            {"lastKind", or_null(r.last_kind)},
            {"lastReason", or_null(r.last_reason)},
            {"lastExitCode", or_null(r.last_exit_code)},
            {"lastAction", or_null(r.last_action)},
            {"last", or_null(r.last)}};
}

}  // namespace quillo_tauri::shell::webview_guard
