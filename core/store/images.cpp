#include "core/migrations/images.h"

#include "core/support/applog.h"

namespace quillo_core::database_migrations {

using db::params;

namespace {

std::optional<std::int64_t> lookup_image_id(db::Connection& conn, std::string_view lr_id) {
    auto id = conn.query_i64("SELECT id FROM images WHERE lr_id = ?", params(lr_id));
    if (!id) return std::nullopt;
    return *id;
}

// Fills the paths of an existing row without overwriting what it has. The
// row exists whatever happens here, so a failure is logged, not returned.
void fill_missing_paths(db::Connection& conn, std::int64_t id, std::optional<std::string_view> lr_path,
                        std::optional<std::string_view> thumbnail_path) {
    if (thumbnail_path) {
        auto r = conn.execute("UPDATE images SET thumbnail_path = ? WHERE id = ? AND thumbnail_path IS NULL",
                              params(*thumbnail_path, id));
        if (!r) applog::durable(fmt::format("insert_image: thumbnail_path of {} not filled ({})", id,
                                            r.error().to_string()));
    }
    if (lr_path && !lr_path->empty()) {
        auto r = conn.execute("UPDATE images SET lr_path = ? WHERE id = ? AND (lr_path IS NULL OR lr_path = '')",
                              params(*lr_path, id));
        if (!r) applog::durable(fmt::format("insert_image: lr_path of {} not filled ({})", id,
                                            r.error().to_string()));
    }
}

}  // namespace

Result<std::int64_t> insert_image(db::Connection& conn, std::int64_t session_id, std::string_view lr_id,
                                  std::optional<float> lat, std::optional<float> lon, std::string_view catalog,
                                  std::optional<std::string_view> lr_path,
                                  std::optional<std::string_view> thumbnail_path) {
    auto id = lookup_image_id(conn, lr_id);
    if (!id) {
        std::optional<std::string_view> catalog_or_null;
        if (!catalog.empty()) catalog_or_null = catalog;
        auto inserted = TRY_CTX(
            fmt::format("insert image {}", lr_id),
            conn.query_i64("INSERT OR IGNORE INTO images (lr_id, session_id, catalog, lat, lon, lr_path, "
                           "thumbnail_path) VALUES (?, ?, ?, ?, ?, ?, ?) RETURNING id",
                           params(lr_id, session_id, catalog_or_null, lat, lon, lr_path, thumbnail_path)));
        if (inserted) return *inserted;
        // Ignored: the row appeared in between (another connection's commit).
        id = lookup_image_id(conn, lr_id);
        if (!id) return fail("insert image {}: no row after insert", lr_id);
    }
    fill_missing_paths(conn, *id, lr_path, thumbnail_path);
    return *id;
}

Result<std::int64_t> insert_session(db::Connection& conn, std::string_view catalog) {
    auto id = TRY_CTX("insert session",
                      conn.query_i64("INSERT INTO sessions (catalog, source, image_count) VALUES (?, 'lr_plugin', 0) "
                                     "RETURNING id",
                                     params(catalog)));
    if (!id) return fail("insert session: no id returned");
    return *id;
}

}  // namespace quillo_core::database_migrations
