// The database these tests need: the real schema, from the migrations.
// Header-only: the test build compiles only *_test.cpp files.
#pragma once

#include <string_view>

#include "core/migrations/migrations.h"
#include "core/db/duckdb.h"
#include "core/support/error.h"

namespace quillo_test {


// Options that open a database file read-only: any write on it fails, which
// shows that an operation wrote nothing.
inline quillo_core::db::OpenOptions read_only_options() {
    quillo_core::db::OpenOptions o;
    o.read_only = true;
    return o;
}

inline quillo_core::Result<> create_core_tables(quillo_core::db::Connection& conn) {
    TRY(quillo_core::database_migrations::run_migrations(conn));
    // Extra secondary indexes, so the rebuild and repair tests see tables
    // with several of them; and no seeded settings, so counts start at zero.
    return conn.exec(
        "CREATE INDEX IF NOT EXISTS idx_test_images_catalog ON images (catalog);"
        "CREATE INDEX IF NOT EXISTS idx_test_images_session ON images (session_id);"
        "CREATE INDEX IF NOT EXISTS idx_test_detections_session ON detections (session_id);"
        "DELETE FROM settings;");
}

}  // namespace quillo_test
