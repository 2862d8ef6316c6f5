#include "app/sources/photo_removal.h"

#include "app/runtime/journal.h"
#include "core/migrations/table_rebuild.h"
#include "core/db/duckdb.h"
#include "core/support/best_effort.h"

namespace quillo_tauri::server {

namespace db = quillo_core::db;
namespace dm = quillo_core::database_migrations;
using quillo_core::Result;

namespace {

std::optional<std::int64_t> count_detections(db::Connection& conn) {
    auto n = conn.query_i64("SELECT COUNT(*) FROM detections");
    if (!n || !*n) return std::nullopt;
    return **n;
}

}  // namespace

Result<RemovedCounts> remove_images_by_lr_ids(db::Connection& conn, journal::Signal& journal_writes,
                                              const std::vector<std::string>& lr_ids) {
    if (lr_ids.empty()) return RemovedCounts{};
    const db::TextList ids{lr_ids};

    const std::optional<std::int64_t> before = count_detections(conn);
    TRY_CTX("prune detections",
            dm::prune_detections(
                conn,
                dm::SqlCondition{"image_id IN (SELECT id FROM images WHERE lr_id IN (SELECT unnest(?)))",
                                 db::params(ids)},
                dm::SqlCondition{"image_id IS NULL OR image_id NOT IN (SELECT id FROM images WHERE lr_id IN "
                                 "(SELECT unnest(?)))",
                                 db::params(ids)}));
    const std::optional<std::int64_t> after = count_detections(conn);

    // Catalog and next revision of each photo, read before the rows go.
    const std::vector<journal::RemovedPhoto> removed = journal::prepare_removed(conn, lr_ids);
    const std::int64_t images =
        TRY_CTX("delete images", conn.execute("DELETE FROM images WHERE lr_id IN (SELECT unnest(?))", db::params(ids)));
    journal::record_removed(conn, journal_writes, removed);
    quillo_core::best_effort(conn.execute("DELETE FROM keyword_live_marks WHERE lr_id IN (SELECT unnest(?)) "
                                          "AND lr_id NOT IN (SELECT lr_id FROM images WHERE lr_id IS NOT NULL)",
                                          db::params(ids)),
                             "photo removal: keyword marks not cleared");
    quillo_core::best_effort(conn.exec("CHECKPOINT"), "photo removal: checkpoint");

    RemovedCounts out;
    out.images = static_cast<std::uint64_t>(std::max<std::int64_t>(0, images));
    if (before && after && *before > *after) out.detections = static_cast<std::uint64_t>(*before - *after);
    return out;
}

}  // namespace quillo_tauri::server
