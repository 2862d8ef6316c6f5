/*
 * Selects the photos to analyse again, or counts them per catalog. Both queries are built on the
 * same FROM and WHERE text, so the counts and the list follow one definition of the scope.
 */
#include "core/store/rerun_photos.h"

#include <fmt/format.h>

namespace quillo_core::store {

namespace {

// Both variants name the images `i` and end inside a WHERE clause, so a caller can append " AND
// ..." or a GROUP BY directly.
std::string_view from_clause(bool unvalidated) {
    return unvalidated ? "FROM images i JOIN detections d ON d.image_id = i.id WHERE d.state = 'to_review' AND "
                         "i.thumbnail_path IS NOT NULL"
                       : "FROM images i WHERE i.thumbnail_path IS NOT NULL";
}

}  // namespace

Result<std::vector<RerunCandidate>> rerun_candidates(db::Connection& conn, bool unvalidated,
                                                     const std::optional<std::string>& catalog) {
    // The unvalidated scope joins one row per box, so a photo with three boxes to review would be
    // listed three times without DISTINCT.
    std::string sql = fmt::format("SELECT DISTINCT i.lr_id, i.thumbnail_path, COALESCE(i.catalog, '') {}",
                                  from_clause(unvalidated));
    db::Params p;
    if (catalog) {
        sql += " AND i.catalog = ?";
        p = db::params(*catalog);
    }
    auto rows = TRY_CTX("read the photos to re-analyse", conn.query(sql, p));
    std::vector<RerunCandidate> out;
    TRY(rows.for_each([&](const db::Row& r) {
        out.push_back({r.str(0), r.str(1), r.str(2)});
        return true;
    }));
    return out;
}

Result<std::vector<std::pair<std::string, std::int64_t>>> rerun_counts_by_source(db::Connection& conn,
                                                                                 bool unvalidated) {
    // Grouping is by the defaulted catalog, so NULL and empty names share one entry.
    auto rows = TRY_CTX("count the photos to re-analyse",
                        conn.query(fmt::format("SELECT COALESCE(i.catalog, ''), COUNT(DISTINCT i.lr_id) {} GROUP BY 1 "
                                               "ORDER BY 2 DESC",
                                               from_clause(unvalidated))));
    std::vector<std::pair<std::string, std::int64_t>> out;
    TRY(rows.for_each([&](const db::Row& r) {
        out.emplace_back(r.str(0), r.i64(1));
        return true;
    }));
    return out;
}

}  // namespace quillo_core::store
