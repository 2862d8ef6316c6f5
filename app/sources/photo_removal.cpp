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

    // The boxes, the photo rows and their journal rows commit together: a
    // removal that fails part way never leaves a photo stored without its
    // boxes, nor the change feed missing a removal or naming a photo still
    // stored.
    std::optional<db::Transaction> tx;
    if (!conn.in_transaction()) tx.emplace(TRY_CTX("begin photo removal", db::Transaction::begin(conn)));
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
    std::vector<journal::ChangeRow> rows;
    rows.reserve(removed.size());
    for (const auto& p : removed)
        rows.push_back(journal::ChangeRow{p.lr_id, p.catalog, journal::ChangeKind::photo_removed, p.rev, std::nullopt});
    const std::int64_t images =
        TRY_CTX("delete images", conn.execute("DELETE FROM images WHERE lr_id IN (SELECT unnest(?))", db::params(ids)));
    // A photo whose revision could not be read would go unjournaled.
    if (images != static_cast<std::int64_t>(rows.size()))
        return quillo_core::fail("photo removal: {} photos deleted but {} journal rows prepared", images, rows.size());
    // The append wakes its signal before the commit; readers are woken from
    // the server's signal only once the rows are visible. In the caller's
    // transaction the journal itself wakes them after that commit, so the
    // signal it is given must outlive this call: the server's own.
    if (tx) {
        journal::Signal staged;
        TRY_CTX("journal photo removals", journal::insert_changes(conn, staged, rows));
        TRY_CTX("commit photo removal", tx->commit());
        if (!rows.empty()) journal::notify_written(journal_writes);
    } else {
        TRY_CTX("journal photo removals", journal::insert_changes(conn, journal_writes, rows));
    }
    quillo_core::best_effort(conn.execute("DELETE FROM keyword_live_marks WHERE lr_id IN (SELECT unnest(?)) "
                                          "AND lr_id NOT IN (SELECT lr_id FROM images WHERE lr_id IS NOT NULL)",
                                          db::params(ids)),
                             "photo removal: keyword marks not cleared");
    // A checkpoint inside the caller's transaction would fail and abort it;
    // that caller checkpoints after its own commit.
    if (tx) quillo_core::best_effort(conn.exec("CHECKPOINT"), "photo removal: checkpoint");

    RemovedCounts out;
    out.images = static_cast<std::uint64_t>(std::max<std::int64_t>(0, images));
    if (before && after && *before > *after) out.detections = static_cast<std::uint64_t>(*before - *after);
    return out;
}

}  // namespace quillo_tauri::server
