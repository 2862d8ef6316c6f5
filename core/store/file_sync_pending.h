// The `file_sync_pending` rows: photos whose files still owe the program's
// writes (the volume was away, the file missing or busy), replayed whole
// once the file is back. At most one row per photo; its `since` is the
// first marking. Runs on the writer connection the caller holds.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/db/duckdb.h"
#include "core/support/error.h"

namespace quillo_core::store {

// Adds the photo unless it is listed already (two markings at once still
// leave one row: the insertion checks inside the statement).
Result<> mark_file_sync_pending(db::Connection& conn, std::string_view lr_id);
// Marks, in one statement, every photo of `lr_ids` whose source kind is one
// of `kinds`, and answers those that were not listed before (a photo listed
// already owes older writes too, so the caller must leave its row alone).
Result<std::vector<std::string>> mark_file_sync_pending_new(db::Connection& conn, std::span<const std::string> lr_ids,
                                                            std::span<const std::string> kinds);
// The source kinds whose photos take the program's keyword writes in their
// own files (and so are listed while a write is owed).
const std::vector<std::string>& file_road_kinds();
Result<> clear_file_sync_pending(db::Connection& conn, std::string_view lr_id);
Result<bool> file_sync_is_pending(db::Connection& conn, std::string_view lr_id);
// Every listed photo once, in no particular order.
Result<std::vector<std::string>> file_sync_pending_ids(db::Connection& conn);

}  // namespace quillo_core::store
