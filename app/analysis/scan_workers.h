// How many worker threads a scan runs.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace quillo_core::db {
class Connection;
}

namespace quillo_tauri::server {

// A worker count written as a decimal number from 1 to 32, with an optional
// leading "+"; none for anything else.
std::optional<std::size_t> parse_worker_count(std::string_view text);

// `QUILLO_SCAN_WORKERS` when it holds a valid count, else the setting
// `scan_workers` when valid, else 3. Also the number of model sessions the
// focus engine keeps, one per worker.
std::size_t scan_workers(quillo_core::db::Connection& conn);

}  // namespace quillo_tauri::server
