/*
 * Reads and writes the sources in `catalogs`, with photo counts taken from `images` and scan marks
 * from `folder_scan_summary`. Older or partial rows may hold NULLs, and the queries settle them in
 * one way: a missing `kind` reads as 'lightroom' and a missing `scan_armed` as true. Sources are
 * keyed by name throughout, and that name is also what `images.catalog` holds. Two writers create
 * rows, `relink_source` tolerating an existing name and `insert_declared_source` not, while
 * `store_links` only updates.
 */
#include "core/store/catalogs.h"

#include <array>

namespace quillo_core::store {

Result<std::optional<CatalogRow>> catalog_row(db::Connection& conn, std::string_view name) {
    // A NULL path becomes an empty string here, whereas `listed_sources` and `known_catalogs` keep
    // it as none.
    auto row = TRY(conn.query_row("SELECT COALESCE(path, ''), COALESCE(kind, 'lightroom') FROM catalogs WHERE name = ?",
                                  db::params(name)));
    if (!row) return std::optional<CatalogRow>();
    return std::optional<CatalogRow>(CatalogRow{row->str(0), row->str(1)});
}

Result<std::vector<ListedSource>> listed_sources(db::Connection& conn) {
    auto rows = TRY_CTX("read the sources", conn.query("SELECT name, path, COALESCE(kind, 'lightroom') FROM catalogs"));
    std::vector<ListedSource> out;
    TRY(rows.for_each([&](const db::Row& r) {
        out.push_back({r.str(0), r.opt_str(1), r.str(2)});
        return true;
    }));
    return out;
}

Result<std::vector<SourceSize>> source_sizes(db::Connection& conn) {
    // The count is a subquery per source rather than a join, so a source without photos is still
    // listed, with 0.
    auto rows = TRY_CTX("count the photos of each source",
                        conn.query("SELECT c.name, COALESCE(c.kind, 'lightroom'), "
                                   "(SELECT COUNT(*) FROM images i WHERE i.catalog = c.name) "
                                   "FROM catalogs c ORDER BY c.name"));
    std::vector<SourceSize> out;
    TRY(rows.for_each([&](const db::Row& r) {
        out.push_back({r.str(0), r.str(1), r.i64(2)});
        return true;
    }));
    return out;
}

Result<std::map<std::string, std::int64_t>> photo_counts_by_source(db::Connection& conn) {
    // Counts from the photos' side, unlike `source_sizes`: a source without photos has no entry,
    // so a lookup must treat a missing key as 0, and a name found only in `images` does appear.
    auto rows = TRY_CTX("count the sources' photos",
                        conn.query("SELECT catalog, COUNT(DISTINCT id) FROM images WHERE catalog IS NOT NULL AND "
                                   "catalog <> '' GROUP BY catalog"));
    std::map<std::string, std::int64_t> out;
    TRY(rows.for_each([&](const db::Row& r) {
        out[r.str(0)] = r.i64(1);
        return true;
    }));
    return out;
}

Result<std::set<std::string>> scanned_sources(db::Connection& conn) {
    auto rows = TRY_CTX("read the scanned sources", conn.query("SELECT catalog FROM folder_scan_summary"));
    std::set<std::string> out;
    TRY(rows.for_each([&](const db::Row& r) {
        // Rows with a NULL source are skipped, and the set folds several summaries of one source
        // into a single name.
        if (auto c = r.opt_str(0)) out.insert(std::move(*c));
        return true;
    }));
    return out;
}

Result<std::map<std::string, DeclaredSource>> declared_sources(db::Connection& conn) {
    auto rows = TRY_CTX("read the declared sources",
                        conn.query("SELECT name, declared_by, links, COALESCE(scan_armed, TRUE) FROM catalogs"));
    std::map<std::string, DeclaredSource> out;
    TRY(rows.for_each([&](const db::Row& r) {
        out[r.str(0)] = DeclaredSource{r.opt_str(1), r.opt_str(2), r.boolean(3)};
        return true;
    }));
    return out;
}

Result<> relink_source(db::Connection& conn, std::string_view name, std::string_view path) {
    // For a known name only `path` changes; its kind, links and `last_seen` stay as they were. For
    // a new name the row is created with `last_seen` set to now and the other columns at their
    // defaults.
    TRY_CTX("relink the source",
            conn.execute("INSERT INTO catalogs (name, path, last_seen) VALUES (?, ?, now()) "
                         "ON CONFLICT (name) DO UPDATE SET path = EXCLUDED.path",
                         db::params(name, path)));
    return ok();
}

Result<std::vector<vantor_link::KnownCatalog>> known_catalogs(db::Connection& conn) {
    auto rows = TRY_CTX("list the catalogs",
                        conn.query("SELECT name, COALESCE(kind, 'lightroom'), path, provider_ref FROM catalogs"));
    std::vector<vantor_link::KnownCatalog> out;
    TRY(rows.for_each([&](const db::Row& r) {
        out.push_back({r.str(0), r.str(1), r.opt_str(2), r.opt_str(3)});
        return true;
    }));
    return out;
}

Result<bool> catalog_exists(db::Connection& conn, std::string_view name) {
    auto row = TRY_CTX("look the source up", conn.query_row("SELECT 1 FROM catalogs WHERE name = ?", db::params(name)));
    return row.has_value();
}

Result<std::optional<std::string>> links_text(db::Connection& conn, std::string_view name) {
    return TRY_CTX("read the source's links",
                   conn.query_str("SELECT links FROM catalogs WHERE name = ?", db::params(name)));
}

Result<bool> store_links(db::Connection& conn, std::string_view name, std::string_view links) {
    const auto n = TRY_CTX("store the source's links",
                           conn.execute("UPDATE catalogs SET links = ? WHERE name = ?", db::params(links, name)));
    // False means no source has this name, as the UPDATE never creates one. Storing the same text
    // again still matches the row and returns true.
    return n > 0;
}

Result<> insert_declared_source(db::Connection& conn, const NewDeclaredSource& row) {
    // There is no ON CONFLICT here, and `name` is the unique key `relink_source` relies on, so
    // declaring a name already present fails and leaves the existing row untouched.
    // `catalog_exists` lets a caller test for that first.
    TRY_CTX("insert the declared source",
            conn.execute("INSERT INTO catalogs (name, path, kind, provider_ref, declared_by, scan_armed) "
                         "VALUES (?, ?, ?, ?, 'vantor', ?)",
                         db::params(row.name, row.path, row.kind, row.provider_ref, row.scan_armed)));
    return ok();
}

}  // namespace quillo_core::store
