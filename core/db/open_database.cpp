/*
 * Opens the database once and, only if the error text names a write-ahead log replay failure,
 * recovers the file and opens it again.
 */
#include "core/db/open_database.h"

#include <fmt/format.h>

#include "core/support/applog.h"

namespace quillo_core::db {

Result<Database> open_database(const std::string& path, const OpenOptions& opts) {
    auto first = Database::open(path, opts);
    if (first || first.error().message().find("Failure while replaying WAL file") == std::string::npos)
        return first;
    applog::durable(fmt::format("database log could not be replayed in place, recovering it: {}",
                                first.error().to_string()));
    // The lambda's scope destroys the connection and then the in-memory database before the file
    // is opened again below.
    auto recovered = [&]() -> Result<> {
        auto mem = TRY(Database::open(":memory:"));
        auto c = TRY(Connection::open(mem));
        TRY(c.exec("ATTACH " + quote_literal(path) + " AS quillo_recover"));
        TRY(c.exec("CHECKPOINT quillo_recover"));
        TRY(c.exec("DETACH quillo_recover"));
        return ok();
    }();
    if (!recovered) {
        applog::durable(fmt::format("database log recovery failed: {}", recovered.error().to_string()));
        // The caller gets the first open's error; the recovery's own error goes only to the log.
        return first;
    }
    return Database::open(path, opts);
}

}  // namespace quillo_core::db
