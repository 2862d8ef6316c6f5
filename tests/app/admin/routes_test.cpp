#include "app/admin/routes.h"

#include <gtest/gtest.h>

#include "core/migrations/migrations.h"

namespace db = quillo_core::db;
using namespace quillo_tauri::server;

namespace {

TEST(AdminReset, EmptiesThePhotoTablesAtOnceAndKeepsSettings) {
    auto d = *db::Database::open(":memory:");
    auto c = *db::Connection::open(d);
    ASSERT_TRUE(quillo_core::database_migrations::run_migrations(c));
    ASSERT_TRUE(c.exec("INSERT INTO images (lr_id) VALUES ('a'), ('b');"
                       "INSERT INTO detections (image_id) SELECT id FROM images;"
                       "INSERT INTO sessions (catalog) VALUES ('c');"
                       "INSERT INTO settings VALUES ('keep_me', '1');"));
    auto r = admin::reset_database(c);
    ASSERT_TRUE(r) << r.error().to_string();
    for (const char* t : admin::reset_tables())
        EXPECT_EQ(**c.query_i64(fmt::format("SELECT count(*) FROM {}", t)), 0) << t;
    EXPECT_EQ(**c.query_str("SELECT value FROM settings WHERE key = 'keep_me'"), "1");
    // Every table it names exists: a missing one would have aborted the batch.
    for (const char* t : admin::reset_tables())
        EXPECT_EQ(**c.query_i64("SELECT count(*) FROM duckdb_tables() WHERE table_name = ?", db::params(t)), 1) << t;
}

TEST(AdminReset, AFailureInTheMiddleLeavesEverything) {
    auto d = *db::Database::open(":memory:");
    auto c = *db::Connection::open(d);
    ASSERT_TRUE(quillo_core::database_migrations::run_migrations(c));
    ASSERT_TRUE(c.exec("INSERT INTO images (lr_id) VALUES ('a');"
                       "INSERT INTO sessions (catalog) VALUES ('c');"));
    // A row elsewhere that refers to the session makes its DELETE fail,
    // after the photos were already deleted inside the transaction.
    ASSERT_TRUE(c.exec("CREATE TABLE pin (s BIGINT REFERENCES sessions(id));"
                       "INSERT INTO pin SELECT id FROM sessions;"));
    auto r = admin::reset_database(c);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().to_string().find("empty sessions"), std::string::npos) << r.error().to_string();
    EXPECT_EQ(**c.query_i64("SELECT count(*) FROM images"), 1);
    EXPECT_EQ(**c.query_i64("SELECT count(*) FROM sessions"), 1);
    EXPECT_FALSE(c.in_transaction());
}

}  // namespace
