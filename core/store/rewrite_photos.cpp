/*
 * Lists the photos that have decided boxes, meaning validated or overridden ones, and tracks which
 * of those boxes had their keywords written. A photo counts as sent as soon as one decided box
 * carries the `keywords_written` mark. `unsent_decided_boxes` gives the box ids still without it,
 * and `mark_decided_keywords_written` sets it on the ids it is handed.
 */
#include "core/store/rewrite_photos.h"

namespace quillo_core::store {

using db::params;

namespace {

// The text relies on the alias `d`, so a query using it must name `detections` that way.
constexpr std::string_view kDecided = "d.state IN ('validated','overridden')";
// `photo_of` reads these columns by position, so their order must match it. The trailing space
// lets FROM follow directly.
constexpr std::string_view kPhotoColumns =
    "i.id, i.lr_id, COALESCE(i.catalog, ''), COALESCE(c.kind, 'lightroom'), COALESCE(i.lr_path, '') ";

RewritePhoto photo_of(const db::Row& r) { return {r.i64(0), r.str(1), r.str(2), r.str(3), r.str(4)}; }

}  // namespace

Result<std::vector<RewritePhoto>> photos_with_decided_boxes(db::Connection& conn, bool include_unsent) {
    std::string sql = "SELECT DISTINCT " + std::string(kPhotoColumns) +
                      "FROM images i JOIN detections d ON d.image_id = i.id "
                      "LEFT JOIN catalogs c ON c.name = i.catalog WHERE " +
                      std::string(kDecided);
    // This narrows the same joined box row as the state test, so one box must be both decided and
    // written.
    if (!include_unsent) sql += " AND COALESCE(d.keywords_written, FALSE)";
    sql += " ORDER BY i.id";
    auto res = TRY(conn.query(sql));
    std::vector<RewritePhoto> out;
    for (const auto& r : TRY(res.rows()))
        if (!r.is_null(0) && !r.is_null(1)) out.push_back(photo_of(r));
    return out;
}

Result<std::optional<RewritePhoto>> rewrite_photo(db::Connection& conn, std::string_view lr_id,
                                                  std::string_view catalog) {
    // The comparison sorts true first, then the lowest id wins. With row 4 in "A" and row 9 in
    // "B", asking for "B" gives 9 and asking for "C" gives 4.
    auto row = TRY(conn.query_row("SELECT " + std::string(kPhotoColumns) +
                                      "FROM images i LEFT JOIN catalogs c ON c.name = i.catalog WHERE i.lr_id = ? "
                                      "ORDER BY (COALESCE(i.catalog, '') = ?) DESC, i.id LIMIT 1",
                                  params(lr_id, catalog)));
    if (!row) return std::nullopt;
    return photo_of(*row);
}

Result<std::vector<DecidedByCatalog>> decided_photos_by_catalog(db::Connection& conn) {
    // The inner query folds the boxes into one row per photo, so a photo with one written and one
    // unwritten decided box adds one to sent and nothing to unsent.
    auto res = TRY(conn.query(
        "SELECT cat, kind, COUNT(*) FILTER (WHERE sent), COUNT(*) FILTER (WHERE NOT sent) FROM ("
        " SELECT i.id, COALESCE(i.catalog, '') AS cat, COALESCE(c.kind, 'lightroom') AS kind,"
        " bool_or(" + std::string(kDecided) + " AND COALESCE(d.keywords_written, FALSE)) AS sent"
        " FROM images i JOIN detections d ON d.image_id = i.id LEFT JOIN catalogs c ON c.name = i.catalog"
        " WHERE " + std::string(kDecided) + " GROUP BY 1, 2, 3) GROUP BY 1, 2 ORDER BY 1, 2"));
    std::vector<DecidedByCatalog> out;
    for (const auto& r : TRY(res.rows()))
        out.push_back({r.str(0), r.str(1), static_cast<std::uint64_t>(r.i64(2)), static_cast<std::uint64_t>(r.i64(3))});
    return out;
}

Result<std::vector<std::int64_t>> unsent_decided_boxes(db::Connection& conn, std::int64_t image_id) {
    auto res = TRY(conn.query("SELECT id FROM detections WHERE image_id = ? AND state IN ('validated','overridden') "
                              "AND NOT COALESCE(keywords_written, FALSE) ORDER BY id",
                              params(image_id)));
    std::vector<std::int64_t> out;
    for (const auto& r : TRY(res.rows())) out.push_back(r.i64(0));
    return out;
}

Result<> mark_decided_keywords_written(db::Connection& conn, std::span<const std::int64_t> ids) {
    if (ids.empty()) return ok();
    // The state is tested again in the update itself, because a box may have changed since its id
    // was collected.
    TRY(conn.execute("UPDATE detections SET keywords_written = TRUE WHERE id IN (SELECT unnest(?)) "
                     "AND state IN ('validated','overridden')",
                     params(db::IntList{{ids.begin(), ids.end()}})));
    return ok();
}

}  // namespace quillo_core::store
