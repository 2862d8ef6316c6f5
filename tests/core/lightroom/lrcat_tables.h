// Small Lightroom Classic catalogs written in a test: the folder,
// collection and import tables with only the columns the tree and
// selection readers use, filled from SQL.
#pragma once

#include <sqlite3.h>

#include <filesystem>
#include <string>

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

}  // namespace quillo_test::lrcat
