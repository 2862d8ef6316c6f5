/*
 * Keeps the `sessions` rows: opens them, counts photos into them, removes empty ones and lists
 * them with their box totals. `image_count` ties these together: it is set on opening, raised by
 * the counting functions and tested by the delete. Photos must therefore be counted before
 * `delete_session_if_empty` runs, or their session is taken for empty.
 */
#include "core/store/sessions.h"

namespace quillo_core::database_migrations {

using db::params;

// No photo count is passed, so the session starts at 0 and can be deleted as empty until a photo
// is counted.
Result<std::int64_t> insert_session(db::Connection& conn, std::string_view catalog) {
    return store::open_session(conn, catalog, "lr_plugin");
}

}  // namespace quillo_core::database_migrations

namespace quillo_core::store {

using db::params;

Result<std::int64_t> open_session(db::Connection& conn, std::string_view catalog, std::string_view source,
                                  std::int64_t photos) {
    auto id = TRY_CTX("insert session",
                      conn.query_i64("INSERT INTO sessions (catalog, source, image_count) VALUES (?, ?, ?) RETURNING id",
                                     params(catalog, source, photos)));
    if (!id) return fail("insert session: no id returned");
    return *id;
}

bool session_exists(db::Connection& conn, std::int64_t id) {
    auto r = conn.query_i64("SELECT 1 FROM sessions WHERE id = ?", params(id));
    return r && r->has_value();
}

Result<> count_session_image(db::Connection& conn, std::int64_t id) { return count_session_images(conn, id, 1); }

Result<> count_session_images(db::Connection& conn, std::int64_t id, std::int64_t photos) {
    // The addition happens inside the UPDATE, so no count read earlier can overwrite a newer one.
    TRY_CTX("count session photos",
            conn.execute("UPDATE sessions SET image_count = image_count + ? WHERE id = ?", params(photos, id)));
    return ok();
}

}  // namespace quillo_core::store

namespace quillo_core::store {

Result<std::int64_t> delete_session_if_empty(db::Connection& conn, std::int64_t id) {
    // The emptiness test is part of the DELETE, which leaves no gap between checking and deleting.
    return TRY_CTX("delete empty session",
                   conn.execute("DELETE FROM sessions WHERE id = ? AND image_count = 0", db::params(id)));
}

}  // namespace quillo_core::store

namespace quillo_core::store {

Result<std::vector<nlohmann::json>> session_rows(db::Connection& conn, const std::optional<std::string>& catalog,
                                                 float floor) {
    // The boxes are counted per session first, so a session without any
    // photo still gives its row with zeros.
    std::string sql =
        "WITH counted AS (SELECT i.session_id AS sid, COUNT(*) AS boxes, COUNT(DISTINCT i.id) AS photos "
        "FROM detections d JOIN images i ON d.image_id = i.id "
        "WHERE d.rtdetr_confidence IS NULL OR d.rtdetr_confidence >= ? GROUP BY i.session_id) "
        "SELECT s.id, s.catalog, CAST(s.started_at AS VARCHAR), COALESCE(c.boxes, 0), COALESCE(c.photos, 0), "
        "COALESCE(s.image_count, 0) FROM sessions s LEFT JOIN counted c ON c.sid = s.id";
    // The order of the parameters follows the text: the placeholder for the floor sits in the
    // leading WITH part, ahead of the catalog filter appended below.
    db::Params p = catalog ? db::params(floor, *catalog) : db::params(floor);
    if (catalog) sql += " WHERE s.catalog = ?";
    // Sessions without a start time go last, and the higher id breaks ties, which keeps the order
    // stable.
    sql += " ORDER BY s.started_at DESC NULLS LAST, s.id DESC";
    auto result = TRY_CTX("read sessions", conn.query(sql, p));
    std::vector<nlohmann::json> out;
    TRY_CTX("read sessions", result.for_each([&](const db::Row& r) {
        nlohmann::json row;
        row["id"] = r.i64(0);
        row["catalog"] = r.opt_str(1) ? nlohmann::json(*r.opt_str(1)) : nlohmann::json(nullptr);
        row["startedAt"] = r.opt_str(2) ? nlohmann::json(*r.opt_str(2)) : nlohmann::json(nullptr);
        // These three numbers differ: a session of 10 counted photos, where 2 photos hold 3 boxes
        // that pass the floor, gives detections 3, photos 2 and analyzed 10.
        row["detections"] = r.i64(3);
        row["photos"] = r.i64(4);
        row["analyzed"] = r.i64(5);
        out.push_back(std::move(row));
        return true;
    }));
    return out;
}

}  // namespace quillo_core::store
