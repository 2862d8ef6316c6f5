// The database found dead by a route: remembered once per process.
#pragma once

#include <atomic>
#include <filesystem>
#include <string_view>

namespace quillo_tauri::server {

// Set by the first route that finds the database unusable; never reset.
extern std::atomic<bool> DB_FATAL;

// The first caller swaps DB_FATAL and alone writes the repair marker, so
// the next start rebuilds the indexes. Later callers do nothing.
void note_db_fatal_once(const std::filesystem::path& data_dir, std::string_view route);

}  // namespace quillo_tauri::server
