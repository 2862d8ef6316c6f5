// The shared test database: a copy of the per-process template must be the
// database the migrations build, and copies must not see each other.
#include "support/migrated_db.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/migrations/migrations.h"

namespace db = quillo_core::db;

namespace {

// Every line of `sql`'s result, its columns joined by '|'.
std::vector<std::string> lines(db::Connection& c, const std::string& sql) {
    std::vector<std::string> out;
    auto r = c.query(sql);
    EXPECT_TRUE(r) << sql << ": " << r.error().to_string();
    if (!r) return out;
    auto rows = r->rows();
    EXPECT_TRUE(rows);
    if (!rows) return out;
    for (const auto& row : *rows) {
        std::string line;
        for (std::size_t i = 0; i < row.size(); ++i) line += (i ? "|" : "") + row.str(i, "NULL");
        out.push_back(line);
    }
    return out;
}

// What a schema is made of, one query per kind of object.
const char* const kCatalogQueries[] = {
    "SELECT schema_name, table_name, column_index, column_name, data_type, column_default, is_nullable "
    "FROM duckdb_columns() WHERE database_name = current_database() ORDER BY ALL",
    "SELECT schema_name, table_name, constraint_type, constraint_text FROM duckdb_constraints() "
    "WHERE database_name = current_database() ORDER BY ALL",
    "SELECT schema_name, index_name, table_name, is_unique, sql FROM duckdb_indexes() "
    "WHERE database_name = current_database() ORDER BY ALL",
    "SELECT schema_name, sequence_name, start_value, increment_by, last_value FROM duckdb_sequences() "
    "WHERE database_name = current_database() ORDER BY ALL",
    "SELECT schema_name, view_name, sql FROM duckdb_views() WHERE database_name = current_database() "
    "AND NOT internal ORDER BY ALL",
    "SELECT schema_name, function_name, macro_definition FROM duckdb_functions() "
    "WHERE database_name = current_database() AND NOT internal ORDER BY ALL",
};

TEST(MigratedDb, CopyIsTheDatabaseTheMigrationsBuild) {
    db::Database fresh_db = *db::Database::open(":memory:");
    db::Connection fresh = *db::Connection::open(fresh_db);
    ASSERT_TRUE(quillo_core::database_migrations::run_migrations(fresh));
    quillo_test::MigratedDb copy;
    ASSERT_FALSE(::testing::Test::HasFailure());

    for (const char* q : kCatalogQueries) {
        SCOPED_TRACE(q);
        EXPECT_EQ(lines(copy.c, q), lines(fresh, q));
    }
    // Every table holds the same rows: the seeded settings, and the same
    // steps in the migration record (whose times are those of the template).
    for (const auto& table : lines(fresh, "SELECT schema_name || '.' || table_name FROM duckdb_tables() "
                                          "WHERE database_name = current_database() ORDER BY ALL")) {
        SCOPED_TRACE(table);
        const std::string q = table == "main.schema_migrations" ? "SELECT id FROM " + table + " ORDER BY ALL"
                                                                : "SELECT * FROM " + table + " ORDER BY ALL";
        EXPECT_EQ(lines(copy.c, q), lines(fresh, q));
    }
    EXPECT_GT(lines(fresh, "SELECT id FROM main.schema_migrations").size(), 10u);
    // Rows inserted without an id take the same ids in both.
    const char* insert = "INSERT INTO images (lr_id) VALUES ('a'), ('b') RETURNING id";
    EXPECT_EQ(lines(copy.c, insert), lines(fresh, insert));
}

TEST(MigratedDb, CopiesAreIndependentInMemoryDatabases) {
    quillo_test::MigratedDb a;
    ASSERT_TRUE(a.c.exec("INSERT INTO settings VALUES ('only_in_a', '1')"));
    quillo_test::MigratedDb b;
    EXPECT_EQ(lines(b.c, "SELECT count(*) FROM settings WHERE key = 'only_in_a'"),
              std::vector<std::string>{"0"});
    EXPECT_EQ(lines(a.c, "SELECT count(*) FROM settings WHERE key = 'only_in_a'"),
              std::vector<std::string>{"1"});
    // Neither is tied to the template file.
    EXPECT_EQ(lines(a.c, "SELECT count(*) FROM duckdb_databases() WHERE NOT internal AND path IS NOT NULL"),
              std::vector<std::string>{"0"});
}

}  // namespace
