// Read-only connections to a Lightroom Classic catalog and to the databases
// of its companion previews folder.
//
// A catalog may be open in Lightroom Classic while it is read: the live
// open takes SQLite's ordinary shared lock and so reads the catalog's
// committed state, write-ahead log included; the immutable open reads the
// file as it lies on disk, taking and honouring no lock, and is only safe
// when nothing writes the file meanwhile. Neither ever writes or creates a
// file: the catalog, its journals and its companion folder are left as
// they are.
#pragma once

#include <sqlite3.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "core/support/error.h"

namespace quillo_core::lrcat {

// A private copy of a catalog and its write-ahead log, read in place of
// the user's files; removed with the connection.
struct PrivateCopy {
    std::filesystem::path dir;
    ~PrivateCopy();
};

struct SqliteCloser {
    // Set when the connection reads a private copy: removed after the close.
    std::shared_ptr<PrivateCopy> copy;
    void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
using Catalog = std::unique_ptr<sqlite3, SqliteCloser>;

// A catalog connection and how it was opened. `live` is false when the
// catalog was locked (or unreadable through its journal) and was read
// immutable instead: such a read may miss recent changes or even see a
// half-written page, so nothing that deletes or retires photos may act on
// it.
struct CatalogConn {
    Catalog conn;
    bool live = false;
    sqlite3* get() const { return conn.get(); }
};

// The "file:" URI of a path, without its query: the path as UTF-8 (ill-
// formed bytes become U+FFFD), "#", "%" and "?" escaped (as %23, %25, %3f),
// every other character as it is.
std::string sqlite_uri(const std::filesystem::path& path);

// Opens "?mode=ro" and returns the connection once a probe of Adobe_images
// succeeded; the error carries SQLite's message. A catalog in write-ahead-
// log mode whose log files are absent is refused (SQLite would create them
// beside it); with no log, the file itself holds every committed change.
// A catalog in write-ahead-log mode with its log beside it is read through
// a private copy of the catalog and its log, since a reader of the log
// writes to its shared-memory index; while another program holds the log
// open (a writer), no copy can be trusted and the open is refused with the
// code "catalog_in_use", so the user's files stay as they are.
Result<Catalog> open_catalog_live(const std::filesystem::path& path);

// The live open, else the immutable open (`live` false); when both fail,
// the immutable open's error.
Result<CatalogConn> open_catalog(const std::filesystem::path& path);

// Opens any SQLite file "?immutable=1": no lock, no journal, no probe.
Result<Catalog> open_sqlite_immutable(const std::filesystem::path& path);

// The companion previews folder: the parent joined with the file stem and
// " Previews.lrdata"; none without a parent or a UTF-8 stem. Pure path work.
std::optional<std::filesystem::path> lrdata_dir(const std::filesystem::path& catalog);

// Whether the catalog exists and its companion folder holds previews.db.
// Never fails: anything that cannot be examined answers false.
bool direct_available(const std::filesystem::path& catalog);

// The write-ahead log file that would sit beside the catalog.
std::filesystem::path wal_path_of(const std::filesystem::path& catalog);

}  // namespace quillo_core::lrcat
