// The schema of quillo.duckdb: an explicit, ordered list of migrations.
//
// Each migration has a stable id (its name, e.g. "013_thumb_version") and is
// applied at most once: the table `schema_migrations` records the ids that
// were applied. A pending migration runs in its own transaction together with
// its tracking row, so a database is always either before or after a whole
// step. The list's order is the order of application; ids are names, never
// sorted. New migrations are only ever appended.
//
// DuckDB 1.4 limits that shape the steps:
// - ADD COLUMN cannot carry a constraint (NOT NULL, UNIQUE, CHECK, REFERENCES);
//   a DEFAULT is allowed and fills the existing rows.
// - A table with a CREATE INDEX index accepts ADD COLUMN, but not RENAME,
//   DROP COLUMN, SET DEFAULT, SET NOT NULL or a type change.
// - In one transaction, an ALTER of a table after an UPDATE or DELETE that
//   changed rows of that table makes COMMIT fail. Every step therefore alters
//   a table before it updates it.
// - An ALTER of a table whose column defaults call a function (now(),
//   nextval(...)) cannot be replayed from the write-ahead log: the file no
//   longer opens ("Failure while replaying WAL file ... GetDefaultDatabase").
//   A step that alters a table is therefore checkpointed at once, and
//   `db::open_database` (core/db/open_database.h) recovers a file left with
//   such a log by a crash.
#pragma once

#include <functional>
#include <span>
#include <string>
#include <vector>

#include "core/db/duckdb.h"
#include "core/support/error.h"

namespace quillo_core::database_migrations {

// One step of the schema. Its statements run in order, then `apply` when
// set, all inside the step's transaction.
struct Migration {
    std::string id;
    std::vector<std::string> statements;
    std::function<Result<>(db::Connection&)> apply;
};

// Every migration of the application, in the order they are applied.
const std::vector<Migration>& migrations();

// Applies the pending migrations of the application's list, then
// `sync_parked_columns`. A failing step is rolled back and reported with its
// id (error code "migration_failed"); the steps after it do not run.
Result<> run_migrations(db::Connection& writer);

// The same over any list (a prefix of the application's list when a test
// builds an older database).
Result<> run_migration_steps(db::Connection& writer, std::span<const Migration> steps);

// Adds to `parked_images` and `parked_detections` every column of `images`
// and `detections` they lack, with the same name and type. A parked table
// that does not exist yet is left alone. Runs in its own transaction unless
// the writer is already inside one.
Result<> sync_parked_columns(db::Connection& writer);

}  // namespace quillo_core::database_migrations
