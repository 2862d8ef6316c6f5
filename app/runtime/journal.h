// The change journal: an append-only log, in the table `changes`, of what
// happened to the user's photos, read by outside applications from a cursor.
//
// Every change of one photo raises the photo's revision `images.rev` by one
// and appends a row carrying the new revision, so a reader can ignore a
// change it has already seen whatever order changes reach it in.
//
// Writers call these operations on the writer connection they already hold,
// possibly inside their own transaction, with the server's signal of journal
// writes (`ServerState::journal_writes`); the journal never opens a
// connection. No operation fails towards its caller: failures give an empty
// result, and failed appends are reported on standard error. Note that a
// statement that fails inside the caller's transaction still aborts that
// transaction, as every failed statement does.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/db/duckdb.h"
#include "core/support/error.h"
#include "core/sync/signal.h"

namespace quillo_tauri::server::journal {

using quillo_core::db::Connection;

// The closed set of journal kinds; each is stored as its name.
enum class ChangeKind {
    analysis_done,
    detections_changed,
    location_changed,
    photo_removed,
    catalog_removed,
    catalog_linked,
    metadata_written,
    reset,
};
std::string_view kind_name(ChangeKind kind);

// One journal row as served.
struct Change {
    std::int64_t seq = 0;
    std::string at;  // "%Y-%m-%dT%H:%M:%S", no zone
    std::optional<std::string> photo_id;
    std::optional<std::string> catalog;
    std::string kind;
    std::optional<std::int64_t> rev;
    nlohmann::json payload;  // null when absent or unparsable

    // {"at","catalog","kind","payload","photoId","rev","seq"}, every key present.
    nlohmann::json to_json() const;
};

// What the journal keeps of a photo about to be deleted.
struct RemovedPhoto {
    std::string lr_id;
    std::optional<std::string> catalog;
    std::int64_t rev = 0;  // the stored revision + 1
};

// Lists of photos are handled in chunks of this many identifiers.
inline constexpr std::size_t kChunk = 500;

// The setting holding the purge watermark.
inline constexpr std::string_view kPurgedUptoKey = "changes_purged_upto";

// `writes`, in the operations below, is the server's signal of journal
// writes: its version is the write counter, raised once per single-row
// append and once per bulk call that appended anything. A reader subscribes
// and marks the counter seen before reading, then waits for the next change.
using quillo_core::sync::Signal;

// Raises the photo's revision and appends one row for it; the new row's seq,
// or none when the photo is unknown or a statement failed.
std::optional<std::int64_t> record_change(Connection& conn, Signal& writes, std::string_view lr_id, ChangeKind kind,
                                          const std::optional<nlohmann::json>& payload = std::nullopt);

// One row of `insert_rows`.
struct NewChange {
    std::optional<std::string> lr_id;
    std::optional<std::string> catalog;
    ChangeKind kind;
    std::optional<std::int64_t> rev;
};
// Appends several rows (no payload) in one statement, in their order; false
// when it failed, which aborts the transaction it runs in.
bool insert_rows(Connection& conn, Signal& writes, std::span<const NewChange> rows);
// The same for a photo known by its row id (images.id).
std::optional<std::int64_t> record_change_for_image(Connection& conn, Signal& writes, std::int64_t image_id,
                                                    ChangeKind kind,
                                                    const std::optional<nlohmann::json>& payload = std::nullopt);
// The same for the photo holding a box (detections.id).
std::optional<std::int64_t> record_change_for_detection(
    Connection& conn, Signal& writes, std::int64_t detection_id, ChangeKind kind,
    const std::optional<nlohmann::json>& payload = std::nullopt);
// Raises the revision of every listed photo and appends one row each,
// without payload; the number of rows appended.
std::int64_t record_changes_for_images(Connection& conn, Signal& writes, const std::vector<std::int64_t>& image_ids,
                                       ChangeKind kind);

// One row of `insert_changes`, with the revision its writer raised.
struct ChangeRow {
    std::string lr_id;
    std::optional<std::string> catalog;
    ChangeKind kind;
    std::int64_t rev = 0;
    std::optional<nlohmann::json> payload;
};
// Appends the rows, payloads included, in their order, in one statement per
// kChunk rows, for the caller's transaction (the writer raised each photo's
// revision itself). The failure aborts the transaction it runs in.
quillo_core::Result<> insert_changes(Connection& conn, Signal& writes, std::span<const ChangeRow> rows);

// Call before deleting the photos' rows, in the same writer-lock hold...
std::vector<RemovedPhoto> prepare_removed(Connection& conn, const std::vector<std::string>& lr_ids);
// ...and this after the delete: one photo_removed row per entry.
void record_removed(Connection& conn, Signal& writes, const std::vector<RemovedPhoto>& removed);

// The low-level append every writing operation ends in.
std::optional<std::int64_t> insert(Connection& conn, Signal& writes, const std::optional<std::string>& lr_id,
                                   const std::optional<std::string>& catalog, ChangeKind kind,
                                   std::optional<std::int64_t> rev,
                                   const std::optional<nlohmann::json>& payload = std::nullopt);

// Rows with seq above `since`, in seq order, at most `limit`; empty on failure.
std::vector<Change> read_since(Connection& conn, std::int64_t since, std::int64_t limit);
// The greater of the highest seq present (0 when none) and the watermark.
std::int64_t head(Connection& conn);
// The purge watermark (0 when absent or unreadable).
std::int64_t purged_upto(Connection& conn);

// Deletes the rows at or below `upto` and stores the watermark in the same
// transaction; the watermark never moves down. Nothing calls this yet: the
// journal only grows.
quillo_core::Result<> purge_upto(Connection& conn, std::int64_t upto);

// Announces appended rows: raises the write counter and wakes every waiter.
void notify_written(Signal& writes);

// Parses a watermark text: a signed decimal with an optional sign; anything
// else, overflow included, is none.
std::optional<std::int64_t> parse_watermark(std::string_view text);

}  // namespace quillo_tauri::server::journal
