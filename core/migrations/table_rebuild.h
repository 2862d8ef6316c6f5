// Mass deletions and index repair on the writer connection.
//
// DuckDB can fail a large DELETE on a table with indexes; the way out is to
// rebuild the table keeping the complement. A rebuild recreates the table
// from its own stored DDL, so every column, default (sequence included),
// primary key, UNIQUE and CHECK constraint survives, then recreates each
// secondary index, all inside one transaction: a rebuild either completes
// or leaves the table as it was.
//
// Conditions are SQL text written by the program with `?` placeholders;
// every outside value goes in `params`, never into the text.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "core/db/duckdb.h"
#include "core/support/error.h"

namespace quillo_core::database_migrations {

struct SqlCondition {
    std::string sql;   // e.g. "catalog IS NULL OR catalog <> ?"
    db::Params params;  // bound in order to the placeholders of `sql`
};

// Drops and recreates every secondary index of `table` (those with a CREATE
// statement in duckdb_indexes()), in one transaction; returns how many.
Result<std::size_t> repair_table_indexes(db::Connection& conn, std::string_view table);

// Rebuilds `table` keeping only the rows of `keep` (see above), in its own
// transaction, or in the caller's when one is open.
Result<> rebuild_table_keeping(db::Connection& conn, std::string_view table, const SqlCondition& keep);

// Deletes the detections of `remove`. When the DELETE fails, it logs the
// failure, leaves the index-repair marker for the next start and rebuilds
// `detections` keeping the rows of `keep`, which must be the complement.
Result<> prune_detections(db::Connection& conn, const SqlCondition& remove, const SqlCondition& keep);

// Rebuilds `images` keeping only the rows of `keep`.
Result<> rebuild_images_keeping(db::Connection& conn, const SqlCondition& keep);

}  // namespace quillo_core::database_migrations
