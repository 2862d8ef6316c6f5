// Read-only access to a Lightroom Classic catalog and the databases of its
// companion previews folder.
//
// Every open is read-only and immutable: no lock is taken and journals are
// ignored, so Lightroom Classic may hold and write the files meanwhile. The
// catalog is never written and nothing it holds is ever executed.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/support/error.h"

namespace quillo_tauri::lrcat {

struct SqliteCloser {
    void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
using SqliteDb = std::unique_ptr<sqlite3, SqliteCloser>;

struct StmtCloser {
    void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
using SqliteStmt = std::unique_ptr<sqlite3_stmt, StmtCloser>;

// Opens an SQLite file through an escaped "file:" URI with immutable=1.
quillo_core::Result<SqliteDb> open_sqlite_immutable(const std::filesystem::path& path);

// A prepared statement, or null when the SQL does not prepare (missing
// table or column, damaged file).
SqliteStmt prepare(sqlite3* db, const char* sql);
// The text of a column, none for NULL.
std::optional<std::string> column_text(sqlite3_stmt* st, int col);
// The integer of the first column of the first row, none when the statement
// fails or yields no row.
std::optional<std::int64_t> count_rows(sqlite3* db, const char* sql);

// "{stem} Previews.lrdata" beside the catalog, or none.
std::optional<std::filesystem::path> lrdata_dir(const std::filesystem::path& catalog);

// The orientation code and the pixel size of one photo's file as the catalog
// records them; "AB" (upright) when the code is NULL.
struct FrameFacts {
    std::string orientation;
    double width = 0;
    double height = 0;
};
// None for an unknown photo, a size that is missing or not above 0, or any
// failed statement.
std::optional<FrameFacts> frame_facts(sqlite3* catalog, std::string_view id_global);

// The current digest of the photo's preview in the catalog's previews.db,
// or none when the companion folder, its previews.db, the photo or its
// preview entry is missing, or anything cannot be read.
std::optional<std::string> resolve_lr_preview_digest(const std::filesystem::path& catalog,
                                                     std::string_view id_global);

// The IPTC place of one photo as the catalog holds it (country, ISO country
// code, city, location, state); none when the catalog cannot be read or
// does not hold the photo.
struct CatalogPlace {
    std::optional<std::string> country;
    std::optional<std::string> iso_country_code;
    std::optional<std::string> city;
    std::optional<std::string> location;
    std::optional<std::string> state;
};
std::optional<CatalogPlace> read_place(const std::filesystem::path& catalog, std::string_view id_global);

}  // namespace quillo_tauri::lrcat
