#include "core/store/sessions.h"

namespace quillo_core::database_migrations {

using db::params;

Result<std::int64_t> insert_session(db::Connection& conn, std::string_view catalog) {
    return store::open_session(conn, catalog, "lr_plugin");
}

}  // namespace quillo_core::database_migrations

namespace quillo_core::store {

using db::params;

Result<std::int64_t> open_session(db::Connection& conn, std::string_view catalog, std::string_view source) {
    auto id = TRY_CTX("insert session",
                      conn.query_i64("INSERT INTO sessions (catalog, source, image_count) VALUES (?, ?, 0) RETURNING id",
                                     params(catalog, source)));
    if (!id) return fail("insert session: no id returned");
    return *id;
}

bool session_exists(db::Connection& conn, std::int64_t id) {
    auto r = conn.query_i64("SELECT 1 FROM sessions WHERE id = ?", params(id));
    return r && r->has_value();
}

Result<> count_session_image(db::Connection& conn, std::int64_t id) { return count_session_images(conn, id, 1); }

Result<> count_session_images(db::Connection& conn, std::int64_t id, std::int64_t photos) {
    TRY_CTX("count session photos",
            conn.execute("UPDATE sessions SET image_count = image_count + ? WHERE id = ?", params(photos, id)));
    return ok();
}

}  // namespace quillo_core::store

namespace quillo_core::store {

Result<std::int64_t> delete_session_if_empty(db::Connection& conn, std::int64_t id) {
    return TRY_CTX("delete empty session",
                   conn.execute("DELETE FROM sessions WHERE id = ? AND image_count = 0", db::params(id)));
}

}  // namespace quillo_core::store
