// The database found dead: remembered once per server.
#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <string_view>

#include "core/db/duckdb.h"

namespace quillo_tauri::server {

// Sets `db_fatal`, which is never reset. The first caller to set it alone
// writes the repair marker, so the next start rebuilds the indexes; later
// callers do nothing. True for the first caller only.
bool note_db_fatal_once(std::atomic<bool>& db_fatal, const std::filesystem::path& data_dir, std::string_view route);

// Has every connection of the database report a fatal DuckDB error (the
// instance is invalidated: nothing works until a restart) through
// note_db_fatal_once on `db_fatal`, with one durable line naming the first
// such error.
void watch_db_fatal(const quillo_core::db::Database& database, std::shared_ptr<std::atomic<bool>> db_fatal,
                    const std::filesystem::path& data_dir);

}  // namespace quillo_tauri::server
