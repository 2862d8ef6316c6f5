#include "core/lightroom/catalog_open.h"

namespace quillo_core::lrcat {

namespace {

Result<Catalog> open_uri(const std::filesystem::path& path, const char* query) {
    const std::string uri = sqlite_uri(path) + query;
    sqlite3* raw = nullptr;
    const int rc = sqlite3_open_v2(uri.c_str(), &raw, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr);
    Catalog db(raw);
    if (rc != SQLITE_OK) return fail("{}", raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc));
    return db;
}

}  // namespace

std::string sqlite_uri(const std::filesystem::path& path) {
    std::string out = "file:";
    for (char c : path.string()) {
        switch (c) {
            case '#': out += "%23"; break;
            case '%': out += "%25"; break;
            case '?': out += "%3f"; break;
            default: out.push_back(c);
        }
    }
    return out;
}

Result<Catalog> open_catalog_live(const std::filesystem::path& path) {
    auto db = TRY(open_uri(path, "?mode=ro"));
    sqlite3_stmt* st = nullptr;
    int rc = sqlite3_prepare_v2(db.get(), "SELECT COUNT(*) FROM Adobe_images", -1, &st, nullptr);
    if (rc == SQLITE_OK) rc = sqlite3_step(st);
    if (rc != SQLITE_ROW) {
        std::string why = sqlite3_errmsg(db.get());
        sqlite3_finalize(st);
        return fail("{}", why);
    }
    sqlite3_finalize(st);
    return db;
}

Result<Catalog> open_catalog_immutable(const std::filesystem::path& path) { return open_uri(path, "?immutable=1"); }

std::filesystem::path wal_path_of(const std::filesystem::path& catalog) {
    auto p = catalog;
    p += "-wal";
    return p;
}

}  // namespace quillo_core::lrcat
