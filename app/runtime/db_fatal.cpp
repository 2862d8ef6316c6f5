#include "app/runtime/db_fatal.h"

#include "core/migrations/db_fatal.h"

namespace quillo_tauri::server {

std::atomic<bool> DB_FATAL{false};

void note_db_fatal_once(const std::filesystem::path& data_dir, std::string_view route) {
    if (DB_FATAL.exchange(true)) return;
    quillo_core::database_migrations::note_db_fatal(data_dir, route);
}

}  // namespace quillo_tauri::server
