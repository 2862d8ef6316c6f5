#include "core/lightroom/catalog_open.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include <fmt/format.h>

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

bool wal_mode(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    char header[20] = {};
    if (!in.read(header, sizeof header)) return false;
    return header[18] == 2 || header[19] == 2;
}

fs::path with_suffix(const fs::path& path, const char* suffix) {
    auto p = path;
    p += suffix;
    return p;
}

// Whether another process has the catalog's log open: every connection to
// a database in write-ahead-log mode holds a shared lock on one byte of the
// shared-memory index (the "dead man switch" at offset 128) for as long as
// it is open. Asking whether a write lock there would be granted changes
// nothing in the file.
bool log_in_use(const fs::path& shm) {
    const int fd = ::open(shm.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return false;
    struct flock probe {};
    probe.l_type = F_WRLCK;
    probe.l_whence = SEEK_SET;
    probe.l_start = 128;
    probe.l_len = 1;
    const bool held = ::fcntl(fd, F_GETLK, &probe) == 0 && probe.l_type != F_UNLCK;
    ::close(fd);
    return held;
}

struct FileStamp {
    std::uintmax_t size = 0;
    fs::file_time_type mtime;
    bool operator==(const FileStamp&) const = default;
};

std::optional<FileStamp> stamp_of(const fs::path& p) {
    std::error_code ec;
    FileStamp s;
    s.size = fs::file_size(p, ec);
    if (ec) return std::nullopt;
    s.mtime = fs::last_write_time(p, ec);
    if (ec) return std::nullopt;
    return s;
}

Error in_use(const fs::path& path) {
    return Error(fmt::format("{} is open in a program that writes it: a live read would change the files beside it",
                             path.string()))
        .with_code("catalog_in_use");
}

// The catalog and its log copied into a private folder, opened there.
Result<Catalog> open_private_copy(const fs::path& path) {
    const fs::path wal = with_suffix(path, "-wal"), shm = with_suffix(path, "-shm");
    const auto before = stamp_of(path), wal_before = stamp_of(wal);
    if (!before || !wal_before) return fail("{}: its write-ahead log cannot be examined", path.string());
    // The error form: a TMPDIR naming no folder is a failed read, not an
    // exception out of every caller's thread.
    std::error_code tmp_ec;
    const fs::path tmp = fs::temp_directory_path(tmp_ec);
    if (tmp_ec) return fail("private copy of {}: no temporary folder: {}", path.string(), tmp_ec.message());
    std::string templ = (tmp / "quillo-lrcat-XXXXXX").string();
    if (!::mkdtemp(templ.data())) return fail("private copy of {}: {}", path.string(), std::strerror(errno));
    // Made in place: a moved-from copy would remove the folder with it.
    auto copy = std::make_shared<PrivateCopy>();
    copy->dir = fs::path(templ);
    const fs::path target = copy->dir / "catalog.lrcat";
    std::error_code ec;
    fs::copy_file(path, target, ec);
    if (!ec) fs::copy_file(wal, with_suffix(target, "-wal"), ec);
    if (ec) return fail("private copy of {}: {}", path.string(), ec.message());
    // A writer that came meanwhile may have torn the copy.
    if (log_in_use(shm) || stamp_of(path) != before || stamp_of(wal) != wal_before) return std::unexpected(in_use(path));
    auto db = TRY(open_uri(target, "?mode=ro"));
    Catalog out(db.release(), SqliteCloser{copy});
    return out;
}

}  // namespace

PrivateCopy::~PrivateCopy() {
    std::error_code ec;
    if (!dir.empty()) fs::remove_all(dir, ec);
}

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
    Catalog db;
    if (wal_mode(path)) {
        if (log_in_use(with_suffix(path, "-shm"))) return std::unexpected(in_use(path));
        db = TRY(open_private_copy(path));
    } else {
        db = TRY(open_uri(path, "?mode=ro"));
    }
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
