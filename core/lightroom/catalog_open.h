// Read-only connections to a Lightroom Classic catalog.
//
// A catalog may be open in Lightroom Classic while it is read: the live
// open takes SQLite's ordinary shared lock and so reads the catalog's
// committed state, write-ahead log included; the immutable open reads the
// file as it lies on disk, taking and honouring no lock, and is only safe
// when no write-ahead log waits beside it. Neither ever writes or creates
// the file.
#pragma once

#include <sqlite3.h>

#include <filesystem>
#include <memory>
#include <string>

#include "core/support/error.h"

namespace quillo_core::lrcat {

struct SqliteCloser {
    void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
using Catalog = std::unique_ptr<sqlite3, SqliteCloser>;

// The "file:" URI of a path, without its query: "#", "%" and "?" escaped
// (as %23, %25, %3f), every other character as it is.
std::string sqlite_uri(const std::filesystem::path& path);

// Opens "?mode=ro" and returns the connection once a probe of Adobe_images
// succeeded; the error carries SQLite's message.
Result<Catalog> open_catalog_live(const std::filesystem::path& path);

// Opens "?immutable=1" (no probe).
Result<Catalog> open_catalog_immutable(const std::filesystem::path& path);

// The write-ahead log file that would sit beside the catalog.
std::filesystem::path wal_path_of(const std::filesystem::path& catalog);

}  // namespace quillo_core::lrcat
