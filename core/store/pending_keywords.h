// The keyword backlog of Lightroom Classic catalogs: `pending_keywords`,
// where operations wait for their catalog to be open, and
// `keyword_live_marks`, the live operations sent for photos that still have
// parked ones. Both draw their numbers from `pending_keywords_id_seq`, so a
// mark's `seq` and a row's `id` order them in time.
//
// Every function runs on the connection the caller holds (the writer for
// writes), so a caller can make several of them one uninterrupted step.
// Rows leave `pending_keywords` only through the rebuild below, never a
// filtered DELETE.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/db/duckdb.h"
#include "core/db/gate.h"
#include "core/migrations/table_rebuild.h"
#include "core/support/error.h"

namespace quillo_core::store {

// One live mark as loaded.
struct LiveMark {
    std::string op;
    std::vector<std::string> keywords;
    std::int64_t seq = 0;
};

// The live marks of one catalog, by photo, in table order.
using LiveMarks = std::map<std::string, std::vector<LiveMark>, std::less<>>;

// One parked row.
struct PendingRow {
    std::int64_t id = 0;
    std::string lr_id;
    std::string catalog;
    std::string op;
    std::string keywords;  // the stored text (a JSON array, or a rewrite record)
};

// Records a live mark: "[]" for op "rewrite", else the JSON array of
// `names`. A failure is written to standard error and goes no further.
void insert_live_mark(db::Connection& conn, std::string_view lr_id, std::string_view catalog, std::string_view op,
                      std::span<const std::string> names);

// Under the writer lock: records the mark only when the photo has parked
// rows in that catalog (a photo without any leaves no mark).
void mark_live_keyword_op(db::WriterDb& writer, std::string_view lr_id, std::string_view catalog,
                          std::string_view op, std::span<const std::string> names);

// The marks of `catalog` (compared exactly). Unreadable rows are skipped and
// a keywords text that is not a JSON array of strings reads as empty; a
// failed query is an error, so that a caller never replays stale rows as if
// nothing newer had been sent.
Result<LiveMarks> load_live_marks(db::Connection& conn, std::string_view catalog);

// Parks one operation and returns its id.
Result<std::int64_t> insert_pending_keyword(db::Connection& conn, std::string_view lr_id, std::string_view catalog,
                                            std::string_view op, std::string_view keywords);

// Parks a write of a whole kind ("fields", "location") for the photo: the
// row only says that the write is to be built again when its catalog is
// open, so one row per photo, catalog and op is enough. True when a row was
// added, false when one was there already.
Result<bool> park_rebuilt_write(db::Connection& conn, std::string_view lr_id, std::string_view catalog,
                                std::string_view op);

// The parked rows of `catalog`, in id order.
Result<std::vector<PendingRow>> pending_rows_of(db::Connection& conn, std::string_view catalog);

// Rebuilds `pending_keywords` keeping only the rows of `keep`, in one
// transaction: either every other row is gone or the table is unchanged.
// Ids, creation times, the column defaults and with them the shared
// sequence survive.
Result<> rebuild_pending_keywords_keeping(db::Connection& conn, const database_migrations::SqlCondition& keep);

// Deletes the live marks of photos without parked rows in their catalog.
Result<> prune_live_marks(db::Connection& conn);

// The backlog of one catalog as the sync banner shows it.
struct BacklogCatalog {
    std::string name;
    std::optional<std::string> path;  // from `catalogs`, when it has a row
    std::int64_t photos = 0;          // distinct photos
    std::int64_t ops = 0;             // rows
};

// The backlog per catalog, in name order. A row that cannot be read is
// skipped and a catalog whose path cannot be read has none.
Result<std::vector<BacklogCatalog>> backlog_by_catalog(db::Connection& conn);

// Empties the backlog of `catalog` (of every catalog when none), in one
// rebuild, and prunes the live marks left without rows. Answers how many
// rows went. A failed rebuild is an error with the table as it was; a failed
// prune is only logged (stale marks are harmless).
Result<std::int64_t> clear_backlog(db::Connection& conn, const std::optional<std::string>& catalog);

// The keep condition that drops exactly the rows of `ids`.
database_migrations::SqlCondition keep_all_but(std::span<const std::int64_t> ids);

}  // namespace quillo_core::store
