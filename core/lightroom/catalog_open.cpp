#include "core/lightroom/catalog_open.h"

#include <fstream>

#include "core/lightroom/sqlite_rows.h"
#include "core/text/text.h"

namespace quillo_core::lrcat {

namespace fs = std::filesystem;

namespace {

Result<Catalog> open_uri(const fs::path& path, const char* query) {
    const std::string uri = sqlite_uri(path) + query;
    sqlite3* raw = nullptr;
    const int rc = sqlite3_open_v2(uri.c_str(), &raw, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr);
    Catalog db(raw);
    if (rc != SQLITE_OK) return fail("{}", raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc));
    return db;
}

// Whether the catalog is in write-ahead-log mode (file format bytes 18 and
// 19 of the header) while its log or its shared-memory index is absent:
// SQLite would then create both beside it, even for a read-only open.
bool live_open_would_create_files(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    char header[20] = {};
    if (!in.read(header, sizeof header)) return false;
    if (header[18] != 2 && header[19] != 2) return false;
    std::error_code ec;
    auto with = [&](const char* suffix) {
        auto p = path;
        p += suffix;
        return fs::exists(p, ec);
    };
    return !with("-wal") || !with("-shm");
}

}  // namespace

std::string sqlite_uri(const fs::path& path) {
    std::string out = "file:";
    for (char c : taxonomy::utf8_lossy(path.native())) {
        switch (c) {
            case '#': out += "%23"; break;
            case '%': out += "%25"; break;
            case '?': out += "%3f"; break;
            default: out.push_back(c);
        }
    }
    return out;
}

Result<Catalog> open_catalog_live(const fs::path& path) {
    if (live_open_would_create_files(path))
        return fail("write-ahead log of {} absent: a live read would create it", path.string());
    auto db = TRY(open_uri(path, "?mode=ro"));
    auto probe = TRY(prepare(db.get(), "SELECT COUNT(*) FROM Adobe_images"));
    if (sqlite3_step(probe.get()) != SQLITE_ROW) return fail("{}", sqlite3_errmsg(db.get()));
    probe.reset();
    return db;
}

Result<CatalogConn> open_catalog(const fs::path& path) {
    if (auto live = open_catalog_live(path)) return CatalogConn{std::move(*live), true};
    auto db = TRY(open_uri(path, "?immutable=1"));
    return CatalogConn{std::move(db), false};
}

Result<Catalog> open_sqlite_immutable(const fs::path& path) { return open_uri(path, "?immutable=1"); }

std::optional<fs::path> lrdata_dir(const fs::path& catalog) {
    if (!catalog.has_stem()) return std::nullopt;
    const std::string stem = catalog.stem().native();
    if (stem.empty() || !taxonomy::valid_utf8(stem)) return std::nullopt;
    if (!catalog.has_parent_path()) return std::nullopt;
    return catalog.parent_path() / (stem + " Previews.lrdata");
}

bool direct_available(const fs::path& catalog) {
    std::error_code ec;
    if (catalog.empty() || !fs::exists(catalog, ec)) return false;
    auto dir = lrdata_dir(catalog);
    if (!dir) return false;
    return fs::exists(*dir / "previews.db", ec);
}

fs::path wal_path_of(const fs::path& catalog) {
    auto p = catalog;
    p += "-wal";
    return p;
}

}  // namespace quillo_core::lrcat
