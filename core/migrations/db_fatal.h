// The index-repair marker: a run that finds the database broken leaves a
// file in the data folder, and the next start rebuilds the indexes before
// anything else uses the database.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string_view>

#include "core/db/duckdb.h"

namespace quillo_core::database_migrations {

// <data folder>/.repair-indexes
std::filesystem::path repair_marker_path(const std::filesystem::path& data_dir);

// Leaves the marker (its text names the route and the time) in the data
// folder, or logs durably that it could not. Never fails. The process-wide
// "database is dead" flag belongs to the server, which swaps it before
// calling this.
void note_db_fatal(std::string_view route);
void note_db_fatal(const std::filesystem::path& data_dir, std::string_view route);

struct StartRepair {
    bool marker_found = false;
    bool repaired = false;        // every table's indexes rebuilt; the marker is gone
    std::size_t indexes = 0;      // indexes rebuilt
};

// At start, after the migrations: when the marker exists, rebuilds the
// secondary indexes of every table that has some and removes the marker.
// When a table fails, the failure is logged and the marker stays, so the
// next start tries again.
StartRepair repair_indexes_if_marked(db::Connection& conn, const std::filesystem::path& data_dir);

}  // namespace quillo_core::database_migrations
