// The database found dead: remembered once per process.
#pragma once

#include <atomic>
#include <filesystem>
#include <string_view>

#include "core/db/duckdb.h"

namespace quillo_tauri::server {

// Set by the first caller that finds the database unusable; never reset.
extern std::atomic<bool> DB_FATAL;

// The first caller swaps DB_FATAL and alone writes the repair marker, so
// the next start rebuilds the indexes. Later callers do nothing. True for
// the first caller only.
bool note_db_fatal_once(const std::filesystem::path& data_dir, std::string_view route);

// Has every connection of the database report a fatal DuckDB error (the
// instance is invalidated: nothing works until a restart) through
// note_db_fatal_once, with one durable line naming the first such error.
void watch_db_fatal(const quillo_core::db::Database& database, const std::filesystem::path& data_dir);

}  // namespace quillo_tauri::server
