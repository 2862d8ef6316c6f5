/*
 * Finds the Lightroom catalogs and the photos whose date or place may be filled in, and writes
 * missing capture dates. The two photo lists share one helper, and the write repeats the
 * missing-date test, so a list that has gone stale cannot overwrite a date.
 */
#include "core/store/lr_backfills.h"

namespace quillo_core::store {

namespace {

// The statement must take the catalog as its only parameter and select the id first; NULL ids are
// skipped.
Result<std::vector<std::string>> ids_of(db::Connection& conn, std::string_view sql, std::string_view catalog) {
    auto rows = TRY(conn.query(sql, db::params(catalog)));
    std::vector<std::string> out;
    TRY(rows.for_each([&](const db::Row& r) {
        if (auto id = r.opt_str(0)) out.push_back(std::move(*id));
        return true;
    }));
    return out;
}

}  // namespace

Result<std::vector<std::pair<std::string, std::string>>> lightroom_catalog_paths(db::Connection& conn) {
    // A catalog with a NULL kind counts as a Lightroom one.
    auto rows = TRY(conn.query("SELECT name, path FROM catalogs WHERE COALESCE(kind, 'lightroom') = 'lightroom' AND "
                               "path IS NOT NULL AND path <> ''"));
    std::vector<std::pair<std::string, std::string>> out;
    TRY(rows.for_each([&](const db::Row& r) {
        out.emplace_back(r.str(0), r.str(1));
        return true;
    }));
    return out;
}

Result<std::vector<std::string>> photos_without_capture(db::Connection& conn, std::string_view catalog) {
    return ids_of(conn, "SELECT lr_id FROM images WHERE catalog = ? AND captured_at IS NULL", catalog);
}

Result<std::vector<std::string>> photos_not_placed_by_hand(db::Connection& conn, std::string_view catalog) {
    // COALESCE matters here: NOT NULL is NULL, which would leave out photos whose flag was never
    // set.
    return ids_of(conn, "SELECT lr_id FROM images WHERE catalog = ? AND NOT COALESCE(location_manual, FALSE)", catalog);
}

Result<std::int64_t> fill_capture_date(db::Connection& conn, std::string_view lr_id, std::string_view catalog,
                                       std::string_view time) {
    // TRY_CAST gives NULL for unreadable text instead of failing, and the last condition keeps
    // such a row out of the count.
    return conn.execute("UPDATE images SET captured_at = TRY_CAST(? AS TIMESTAMP) WHERE lr_id = ? AND catalog = ? AND "
                        "captured_at IS NULL AND TRY_CAST(? AS TIMESTAMP) IS NOT NULL",
                        db::params(time, lr_id, catalog, time));
}

}  // namespace quillo_core::store
