#include "app/lightroom/catalog_file.h"

#include <cctype>

#include <fmt/format.h>

namespace quillo_tauri::lrcat {

namespace fs = std::filesystem;

namespace {

std::string file_uri(const fs::path& p) {
    std::string out = "file:";
    for (unsigned char c : p.string()) {
        if (std::isalnum(c) || c == '/' || c == '-' || c == '_' || c == '.' || c == '~')
            out.push_back(static_cast<char>(c));
        else
            out += fmt::format("%{:02X}", c);
    }
    return out + "?immutable=1";
}

void bind_text(sqlite3_stmt* st, int index, std::string_view text) {
    sqlite3_bind_text(st, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
}

std::optional<double> column_number(sqlite3_stmt* st, int col) {
    switch (sqlite3_column_type(st, col)) {
        case SQLITE_INTEGER:
        case SQLITE_FLOAT:
            return sqlite3_column_double(st, col);
        default:
            return std::nullopt;
    }
}

// The catalog's local id of a photo.
std::optional<std::int64_t> local_id_of(sqlite3* catalog, std::string_view id_global) {
    auto q = prepare(catalog, "SELECT id_local FROM Adobe_images WHERE id_global = ?1");
    if (!q) return std::nullopt;
    bind_text(q.get(), 1, id_global);
    if (sqlite3_step(q.get()) != SQLITE_ROW || sqlite3_column_type(q.get(), 0) != SQLITE_INTEGER) return std::nullopt;
    return sqlite3_column_int64(q.get(), 0);
}

}  // namespace

quillo_core::Result<SqliteDb> open_sqlite_immutable(const fs::path& path) {
    sqlite3* db = nullptr;
    const int rc = sqlite3_open_v2(file_uri(path).c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr);
    SqliteDb out(db);
    if (rc != SQLITE_OK)
        return quillo_core::fail("open {}: {}", path.string(), db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
    return out;
}

SqliteStmt prepare(sqlite3* db, const char* sql) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) != SQLITE_OK) {
        sqlite3_finalize(st);
        return nullptr;
    }
    return SqliteStmt(st);
}

std::optional<std::string> column_text(sqlite3_stmt* st, int col) {
    if (sqlite3_column_type(st, col) == SQLITE_NULL) return std::nullopt;
    const auto* t = sqlite3_column_text(st, col);
    return t ? std::string(reinterpret_cast<const char*>(t)) : std::string();
}

std::optional<std::int64_t> count_rows(sqlite3* db, const char* sql) {
    auto st = prepare(db, sql);
    if (!st || sqlite3_step(st.get()) != SQLITE_ROW) return std::nullopt;
    return sqlite3_column_int64(st.get(), 0);
}

std::optional<fs::path> lrdata_dir(const fs::path& catalog) {
    const std::string stem = catalog.stem().string();
    if (stem.empty() || !catalog.has_parent_path()) return std::nullopt;
    return catalog.parent_path() / (stem + " Previews.lrdata");
}

std::optional<FrameFacts> frame_facts(sqlite3* catalog, std::string_view id_global) {
    auto q = prepare(catalog, "SELECT COALESCE(orientation, 'AB'), fileWidth, fileHeight FROM Adobe_images "
                              "WHERE id_global = ?1");
    if (!q) return std::nullopt;
    bind_text(q.get(), 1, id_global);
    if (sqlite3_step(q.get()) != SQLITE_ROW || sqlite3_column_type(q.get(), 0) != SQLITE_TEXT) return std::nullopt;
    auto code = column_text(q.get(), 0);
    auto w = column_number(q.get(), 1), h = column_number(q.get(), 2);
    if (!code || !w || !h || !(*w > 0) || !(*h > 0)) return std::nullopt;
    return FrameFacts{std::move(*code), *w, *h};
}

std::optional<std::string> resolve_lr_preview_digest(const fs::path& catalog, std::string_view id_global) {
    auto dir = lrdata_dir(catalog);
    if (!dir) return std::nullopt;
    const fs::path previews = *dir / "previews.db";
    std::error_code ec;
    if (!fs::exists(previews, ec)) return std::nullopt;
    std::optional<std::int64_t> local;
    {
        auto cat = open_sqlite_immutable(catalog);
        if (!cat) return std::nullopt;
        local = local_id_of(cat->get(), id_global);
    }
    if (!local) return std::nullopt;
    auto pdb = open_sqlite_immutable(previews);
    if (!pdb) return std::nullopt;
    auto q = prepare(pdb->get(), "SELECT digest FROM ImageCacheEntry WHERE imageId = ?1");
    if (!q) return std::nullopt;
    sqlite3_bind_int64(q.get(), 1, *local);
    if (sqlite3_step(q.get()) != SQLITE_ROW || sqlite3_column_type(q.get(), 0) != SQLITE_TEXT) return std::nullopt;
    return column_text(q.get(), 0);
}

std::optional<CatalogPlace> read_place(const fs::path& catalog, std::string_view id_global) {
    auto cat = open_sqlite_immutable(catalog);
    if (!cat) return std::nullopt;
    auto q = prepare(cat->get(),
                     "SELECT ico.value, iiso.value, icity.value, iloc.value, ist.value FROM Adobe_images i "
                     "LEFT JOIN AgHarvestedIptcMetadata iptc ON iptc.image = i.id_local "
                     "LEFT JOIN AgInternedIptcCountry ico ON ico.id_local = iptc.countryRef "
                     "LEFT JOIN AgInternedIptcIsoCountryCode iiso ON iiso.id_local = iptc.isoCountryCodeRef "
                     "LEFT JOIN AgInternedIptcCity icity ON icity.id_local = iptc.cityRef "
                     "LEFT JOIN AgInternedIptcLocation iloc ON iloc.id_local = iptc.locationRef "
                     "LEFT JOIN AgInternedIptcState ist ON ist.id_local = iptc.stateRef "
                     "WHERE i.id_global = ?1");
    if (!q) return std::nullopt;
    bind_text(q.get(), 1, id_global);
    if (sqlite3_step(q.get()) != SQLITE_ROW) return std::nullopt;
    return CatalogPlace{column_text(q.get(), 0), column_text(q.get(), 1), column_text(q.get(), 2),
                        column_text(q.get(), 3), column_text(q.get(), 4)};
}

}  // namespace quillo_tauri::lrcat
