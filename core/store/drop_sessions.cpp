/*
 * Answers questions about the photos of one catalog or one session by reading the images, sessions
 * and detections tables, without writing to them. The two photo counts share one query and differ
 * only in the condition they hand it, while the identifier reads walk their rows and skip null
 * values. A failed query is passed up as an error, so an empty or zero answer means that nothing
 * matched.
 */
#include "core/store/drop_sessions.h"

#include <fmt/format.h>

#include "core/review/collections/box_conditions.h"

namespace quillo_core::store {

using db::params;
namespace collections = quillo_core::collections;

namespace {

// Photos of one session with a box above the floor that meets `condition`.
Result<std::int64_t> session_photos_where(db::Connection& conn, std::int64_t session, double floor,
                                          std::string_view condition) {
    // `condition` is pasted in as SQL text, so it must be fixed SQL written for the alias `d`, not
    // outside input. The floor and the condition are tested on the same box: a photo with one box
    // above the floor and a different one meeting the condition does not count. DISTINCT makes
    // three matching boxes on one photo count as 1.
    const std::string sql = fmt::format(
        "SELECT COUNT(DISTINCT d.image_id) FROM detections d JOIN images i ON i.id = d.image_id "
        "WHERE i.session_id = ? AND {} AND {}",
        collections::detector_floor_sql("d"), condition);
    auto n = TRY(conn.query_i64(sql, params(session, floor)));
    return n.value_or(0);
}

}  // namespace

Result<std::unordered_set<std::string>> catalog_lr_ids(db::Connection& conn, std::string_view catalog) {
    auto rows = TRY_CTX("read the source's photos",
                        conn.query("SELECT lr_id FROM images WHERE catalog = ?", params(catalog)));
    std::unordered_set<std::string> out;
    TRY(rows.for_each([&](const db::Row& r) {
        if (auto id = r.opt_str(0)) out.insert(std::move(*id));
        return true;
    }));
    return out;
}

Result<std::optional<std::int64_t>> newest_drop_session(db::Connection& conn, std::string_view catalog) {
    return TRY_CTX("read the newest drop session",
                   conn.query_i64("SELECT id FROM sessions WHERE catalog = ? AND source = 'independent_drop' "
                                  "ORDER BY id DESC LIMIT 1",
                                  params(catalog)));
}

Result<std::int64_t> session_identified_photos(db::Connection& conn, std::int64_t session, double floor) {
    return session_photos_where(conn, session, floor, collections::kIdentifiedSql);
}

Result<std::int64_t> session_insect_held_photos(db::Connection& conn, std::int64_t session, double floor) {
    return session_photos_where(conn, session, floor, "COALESCE(d.insect_gated, FALSE)");
}

Result<std::vector<std::string>> session_lr_ids(db::Connection& conn, std::int64_t session) {
    auto rows = TRY_CTX("read the session's photos",
                        conn.query("SELECT lr_id FROM images WHERE session_id = ? ORDER BY id", params(session)));
    std::vector<std::string> out;
    TRY(rows.for_each([&](const db::Row& r) {
        if (auto id = r.opt_str(0)) out.push_back(std::move(*id));
        return true;
    }));
    return out;
}

}  // namespace quillo_core::store
