// Opening quillo.duckdb, recovering a write-ahead log that DuckDB cannot
// replay in place.
//
// An ALTER of a table whose column defaults call a function (now(),
// nextval(...)) leaves a log that DuckDB 1.4 cannot replay when the file is
// opened again after a crash; the migrations checkpoint each such step at
// once, and this recovers a file that a crash caught before its checkpoint.
#pragma once

#include <string>

#include "core/db/duckdb.h"
#include "core/support/error.h"

namespace quillo_core::db {

// Opens quillo.duckdb. When DuckDB cannot replay the file's write-ahead log
// in place, the file is opened once attached to an in-memory database (where
// the replay works), checkpointed so the log is folded into the file, and
// opened again. Any other failure is returned as it is.
Result<Database> open_database(const std::string& path, const OpenOptions& opts = {});

}  // namespace quillo_core::db
