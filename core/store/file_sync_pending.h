// The `file_sync_pending` rows: photos whose files still owe the program's
// writes (the volume was away, the file missing or busy), replayed whole
// once the file is back. At most one row per photo; its `since` is the
// first marking. Runs on the writer connection the caller holds.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/db/duckdb.h"
#include "core/support/error.h"

namespace quillo_core::store {

// Adds the photo unless it is listed already (two markings at once still
// leave one row: the insertion checks inside the statement). Every marking,
// of a listed photo too, gives the row a new mark number (see
// file_sync_pending_mark); `since` keeps the first marking.
Result<> mark_file_sync_pending(db::Connection& conn, std::string_view lr_id);
// Where the photo's marking stands: whether it is listed, and the number of
// its latest marking (none for a row written without one). Each marking
// takes a number above every earlier one, so a listed photo whose number
// is unchanged has not been marked since.
struct PendingMark {
    bool listed = false;
    std::optional<std::int64_t> mark;
    bool operator==(const PendingMark&) const = default;
};
// A photo a marking added to the list, with the number it was given: the
// marker takes it off with clear_file_sync_pending_if(lr_id, seen()), so a
// marking another writer makes meanwhile stays.
struct NewPendingMark {
    std::string lr_id;
    std::int64_t mark = 0;
    PendingMark seen() const { return {true, mark}; }
    bool operator==(const NewPendingMark&) const = default;
};
// Marks every photo of `lr_ids` whose source kind is one of `kinds`, and
// answers those that were not listed before (a photo listed already owes
// older writes too, so the caller must leave its row alone; its mark number
// still moves on).
Result<std::vector<NewPendingMark>> mark_file_sync_pending_new(db::Connection& conn,
                                                               std::span<const std::string> lr_ids,
                                                               std::span<const std::string> kinds);
// The source kinds whose photos take the program's keyword writes in their
// own files (and so are listed while a write is owed).
const std::vector<std::string>& file_road_kinds();
Result<> clear_file_sync_pending(db::Connection& conn, std::string_view lr_id);

Result<PendingMark> file_sync_pending_mark(db::Connection& conn, std::string_view lr_id);
// Takes the photo off the list only while its marking is still `seen`: a
// marking made since (another writer's failed or owed write) stays. Answers
// whether the photo is off the list now.
Result<bool> clear_file_sync_pending_if(db::Connection& conn, std::string_view lr_id, const PendingMark& seen);
// clear_file_sync_pending_if for each (photo, seen marking), every
// marking compared with the list as it stood before the call, in one
// statement per 500 photos, for the caller's transaction. The photos taken
// off the list, each once.
Result<std::vector<std::string>> clear_file_sync_pending_marks(
    db::Connection& conn, std::span<const std::pair<std::string, PendingMark>> marks);
Result<bool> file_sync_is_pending(db::Connection& conn, std::string_view lr_id);
// Every listed photo once, in no particular order.
Result<std::vector<std::string>> file_sync_pending_ids(db::Connection& conn);

}  // namespace quillo_core::store
