/*
 * Writes one repair marker and one durable log line for a dead database; if another caller has
 * already set the shared flag, the database's own handler stays silent.
 */
#include "app/runtime/db_fatal.h"

#include <string>

#include <fmt/format.h>

#include "core/migrations/db_fatal.h"
#include "core/support/applog.h"

namespace quillo_tauri::server {

bool note_db_fatal_once(std::atomic<bool>& db_fatal, const std::filesystem::path& data_dir, std::string_view route) {
    // The exchange reads and sets in one step, so of two racing threads exactly one sees false and
    // goes on.
    if (db_fatal.exchange(true)) return false;
    quillo_core::database_migrations::note_db_fatal(data_dir, route);
    return true;
}

void watch_db_fatal(const quillo_core::db::Database& database, std::shared_ptr<std::atomic<bool>> db_fatal,
                    const std::filesystem::path& data_dir) {
    // The handler can outlive this call, so it shares ownership of the flag and copies the path.
    database.on_fatal([db_fatal = std::move(db_fatal), data_dir](const quillo_core::Error& e) {
        if (!note_db_fatal_once(*db_fatal, data_dir, "database")) return;
        // DuckDB appends a stack trace after a blank line: the log keeps the message.
        std::string what = e.to_string();
        if (const auto cut = what.find("\n\n"); cut != std::string::npos) what.resize(cut);
        quillo_core::applog::durable(fmt::format(
            "database: la base ne répond plus — instance DuckDB invalidée, une relance est nécessaire ({})", what));
    });
}

}  // namespace quillo_tauri::server
