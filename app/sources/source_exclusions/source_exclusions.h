// Excluded sub-folders of folder sources, and the photos set aside while
// their folder is excluded.
//
// Excluding a sub-folder hides the photos already held there without
// deleting them: their `images` row and `detections` rows move verbatim,
// ids included, into the twin tables `parked_images` and
// `parked_detections`; lifting the exclusion moves them back. Everything
// else in the application reads only the live tables, so a parked photo is
// hidden everywhere at once.
//
// Every function takes a connection the caller holds (the writer, inside a
// `WriterGuard`, for the writing ones). Outside values (source names,
// photo ids, folders) are always bound, never spliced into SQL text.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/db/duckdb.h"
#include "core/support/error.h"
#include "core/sync/signal.h"

namespace quillo_tauri::server::source_exclusions {

using quillo_core::Result;
using quillo_core::db::Connection;

// Photo ids are moved in chunks of this many, one transaction each.
inline constexpr std::size_t kChunk = 500;

// What one `reconcile` moved.
struct Reconciled {
    std::uint64_t parked = 0;    // photos set aside
    std::uint64_t restored = 0;  // photos brought back
    bool operator==(const Reconciled&) const = default;
};

// The source's excluded sub-folders, sorted, as stored (entries that are
// empty once "/" is trimmed are left out). A failed read is an error: an
// unreadable list must never read as "nothing excluded", which would walk
// into excluded folders and bring parked photos back.
Result<std::vector<std::string>> excluded_dirs(Connection& conn, std::string_view source);

// Records (`excluded` true) or lifts (false) the exclusion of one
// normalised sub-folder; whether the stored list changed. Never stores the
// same (source, folder) twice.
Result<bool> set_excluded(Connection& writer, std::string_view source, std::string_view rel_dir,
                          bool excluded);

// Brings the parked tables in line with the source's exclusions: parks the
// live photos under an excluded folder and restores the parked ones no
// longer under any. Each chunk of photos moves in one transaction, so a
// failure leaves no photo half-moved; chunks already done stay done and the
// error is returned. Every move is journaled, raising `journal_writes`.
Result<Reconciled> reconcile(Connection& writer, quillo_core::sync::Signal& journal_writes, std::string_view source);

// For each given sub-folder, in order, the number of parked photos of the
// source at or below it.
Result<std::vector<std::pair<std::string, std::uint64_t>>> parked_counts(Connection& conn,
                                                                         std::string_view source,
                                                                         const std::vector<std::string>& dirs);

// Deletes every parked row and exclusion of a source (the source is being
// removed).
Result<> forget_source(Connection& writer, std::string_view source);

// Deletes the parked photos of an analysis session and their boxes (the
// session is being removed).
Result<> forget_session(Connection& writer, std::int64_t session_id);

// The excluded-folder list a running folder scan's ingest workers share, so
// that a folder excluded during the scan is noticed within a few seconds
// without a database read per photo. Thread-safe.
class ExcludedDirsCache {
public:
    using Clock = std::chrono::steady_clock;
    using Reader = std::function<Result<std::vector<std::string>>()>;

    // Re-read at most this often.
    static constexpr std::chrono::seconds kMaxAge{3};

    ExcludedDirsCache(std::vector<std::string> dirs, Clock::time_point stamped)
        : dirs_(std::move(dirs)), stamped_(stamped) {}

    // Whether `rel_dir` is excluded. When the list is older than kMaxAge it
    // is first re-read with `read` (under the cache's lock, so one worker
    // reads while the others wait). A failed re-read keeps the last list
    // known and is retried at the next call after kMaxAge.
    bool is_excluded(std::string_view rel_dir, const Reader& read, Clock::time_point now = Clock::now());

    std::vector<std::string> dirs() const;

private:
    mutable std::mutex mu_;
    std::vector<std::string> dirs_;
    Clock::time_point stamped_;
};

}  // namespace quillo_tauri::server::source_exclusions
