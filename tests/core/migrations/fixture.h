// The database these tests need: the real schema, from the migrations.
// Header-only: the test build compiles only *_test.cpp files.
#pragma once

#include <string_view>

#include <gtest/gtest.h>

#include "core/migrations/migrations.h"
#include "core/db/duckdb.h"
#include "core/support/error.h"
#include "support/migrated_db.h"

namespace quillo_test {


// Options that open a database file read-only: any write on it fails, which
// shows that an operation wrote nothing.
inline quillo_core::db::OpenOptions read_only_options() {
    quillo_core::db::OpenOptions o;
    o.read_only = true;
    return o;
}

// Extra secondary indexes, so the rebuild and repair tests see tables with
// several of them; and no seeded settings, so counts start at zero.
inline quillo_core::Result<> add_core_test_extras(quillo_core::db::Connection& conn) {
    return conn.exec(
        "CREATE INDEX IF NOT EXISTS idx_test_images_catalog ON images (catalog);"
        "CREATE INDEX IF NOT EXISTS idx_test_images_session ON images (session_id);"
        "CREATE INDEX IF NOT EXISTS idx_test_detections_session ON detections (session_id);"
        "DELETE FROM settings;");
}

// The migrated schema (copied from the per-process template) with the extras
// above, in the empty database behind `conn`.
inline quillo_core::Result<> create_core_tables(quillo_core::db::Connection& conn) {
    TRY(copy_migrated_schema(conn));
    return add_core_test_extras(conn);
}

// A fresh in-memory database with the core test tables: `database` and `c`.
struct CoreTablesDb : MigratedDb {
    CoreTablesDb() {
        auto r = add_core_test_extras(c);
        if (!r) ADD_FAILURE() << r.error().to_string();
    }
};

}  // namespace quillo_test
