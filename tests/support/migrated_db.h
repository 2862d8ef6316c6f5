// The migrated database most tests start from.
//
// The migrations run once per test process, into a template database file;
// each test then gets its own in-memory copy of that template, which is much
// cheaper than migrating again and holds the same schema and seeded rows.
#pragma once

#include "core/db/duckdb.h"
#include "core/support/error.h"

namespace quillo_test {

// Fills the empty database behind `conn` with a copy of the migrated schema
// and the rows the migrations seed.
quillo_core::Result<> copy_migrated_schema(quillo_core::db::Connection& conn);

// A fresh in-memory database holding the migrated schema: `database` and
// one connection `c` to it. A failure is reported as a failure of the
// running test. Test fixtures derive from it or hold one.
struct MigratedDb {
    quillo_core::db::Database database;
    quillo_core::db::Connection c;

    MigratedDb();
};

}  // namespace quillo_test
