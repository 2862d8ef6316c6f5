/*
 * Picks the scan's thread count from the environment, the stored setting or a default, passing
 * both texts through one parser so that they obey the same limits.
 */
#include "app/analysis/scan_workers.h"

#include <charconv>
#include <cstdlib>

#include "core/migrations/settings.h"

namespace quillo_tauri::server {

std::optional<std::size_t> parse_worker_count(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    // Checked after one "+" is removed, so "+8" gives 8 while "++8" and "-8" give none.
    if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
    std::size_t n = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    // The end check refuses trailing text such as "4x", which from_chars alone would read as 4.
    if (ec != std::errc{} || end != text.data() + text.size() || n < 1 || n > 32) return std::nullopt;
    return n;
}

std::size_t scan_workers(quillo_core::db::Connection& conn) {
    if (const char* env = std::getenv("QUILLO_SCAN_WORKERS"))
        if (auto n = parse_worker_count(env)) return *n;
    if (auto stored = quillo_core::database_migrations::get_setting(conn, "scan_workers"))
        if (auto n = parse_worker_count(*stored)) return *n;
    return 3;
}

}  // namespace quillo_tauri::server
