// Small Lightroom Classic catalogs written in a test: the folder,
// collection and import tables with only the columns the tree and
// selection readers use, filled from SQL.
#pragma once

#include <sqlite3.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace quillo_test::lrcat {

inline constexpr const char* kTreeSchema = R"(
CREATE TABLE Adobe_images (id_local INTEGER PRIMARY KEY, id_global TEXT, rootFile INTEGER, masterImage INTEGER);
CREATE TABLE AgLibraryFile (id_local INTEGER PRIMARY KEY, folder INTEGER);
CREATE TABLE AgLibraryFolder (id_local INTEGER PRIMARY KEY, rootFolder INTEGER, pathFromRoot TEXT);
CREATE TABLE AgLibraryRootFolder (id_local INTEGER PRIMARY KEY, name TEXT, absolutePath TEXT);
CREATE TABLE AgLibraryCollection (id_local INTEGER PRIMARY KEY, name TEXT, parent INTEGER, creationId TEXT,
                                  systemOnly INTEGER);
CREATE TABLE AgLibraryCollectionImage (id_local INTEGER PRIMARY KEY, collection INTEGER, image INTEGER);
CREATE TABLE AgLibraryImport (id_local INTEGER PRIMARY KEY, name TEXT, importDate TEXT);
CREATE TABLE AgLibraryImportImage (id_local INTEGER PRIMARY KEY, "import" INTEGER, image INTEGER);
)";

// Runs `sql` on the SQLite file at `path` (created when missing).
inline void run_sql(const std::filesystem::path& path, const std::string& sql) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    char* err = nullptr;
    const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err);
    const std::string why = err ? err : "";
    sqlite3_free(err);
    sqlite3_close(db);
    ASSERT_EQ(rc, SQLITE_OK) << why;
}

// A catalog with the tree tables and `rows` inserted.
inline void write_tree_catalog(const std::filesystem::path& path, const std::string& rows) {
    run_sql(path, std::string(kTreeSchema) + rows);
}

// Overwrites the middle leaf page of `table`, found through SQLite's page
// statistics, so that a scan of it reads some rows and then fails.
inline void damage_middle_leaf(const std::filesystem::path& path, const std::string& table, int page_size) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    sqlite3_stmt* st = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT pageno FROM dbstat WHERE name = ?1 AND pagetype = 'leaf' ORDER BY pageno", -1,
                                 &st, nullptr),
              SQLITE_OK)
        << sqlite3_errmsg(db);
    sqlite3_bind_text(st, 1, table.c_str(), -1, SQLITE_TRANSIENT);
    std::vector<std::int64_t> leaves;
    while (sqlite3_step(st) == SQLITE_ROW) leaves.push_back(sqlite3_column_int64(st, 0));
    sqlite3_finalize(st);
    sqlite3_close(db);
    ASSERT_GE(leaves.size(), 10u) << table << " should span many pages";
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp((leaves[leaves.size() / 2] - 1) * page_size);
    const std::string junk(static_cast<std::size_t>(page_size), '\x5a');
    f.write(junk.data(), static_cast<std::streamsize>(junk.size()));
}

}  // namespace quillo_test::lrcat
