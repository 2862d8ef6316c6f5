/*
 * Probes `catalogs` with one prepared statement, bound again for each candidate name.
 */
#include "app/sources/catalog_names.h"

#include <cstdint>
#include <limits>

#include <fmt/format.h>

namespace quillo_tauri::server {

namespace db = quillo_core::db;

std::string dedupe_catalog_name(db::Connection& conn, const std::string& wanted) {
    auto stmt = conn.prepare("SELECT 1 FROM catalogs WHERE name = ?");
    if (!stmt) return wanted;
    auto taken = [&](const std::string& name) {
        if (!stmt->bind_all(db::params(name))) return false;
        auto r = stmt->execute();
        if (!r) return false;
        auto rows = r->rows();
        return rows && !rows->empty();
    };
    if (!taken(wanted)) return wanted;
    // With "Trips" and "Trips (2)" stored, n = 2 is taken and "Trips (3)" is returned; a number
    // freed by a removed source is used again.
    for (std::int32_t n = 2; n < std::numeric_limits<std::int32_t>::max(); ++n) {
        std::string candidate = fmt::format("{} ({})", wanted, n);
        if (!taken(candidate)) return candidate;
    }
    return wanted;
}

}  // namespace quillo_tauri::server
