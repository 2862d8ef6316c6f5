#include "app/sources/source_exclusions/source_exclusions.h"

#include <algorithm>
#include <span>

#include <fmt/format.h>

#include "app/runtime/journal.h"
#include "core/migrations/migrations.h"
#include "core/sources/scan_log.h"
#include "core/sources/source_scan/walk.h"
#include "core/support/best_effort.h"

namespace quillo_tauri::server::source_exclusions {

namespace db = quillo_core::db;
using quillo_core::Error;
using quillo_core::ok;
using quillo_core::source_scan::is_excluded_dir;

namespace {

// The (lr_id, folder) pairs a query gives; null folders read as "".
Result<std::vector<std::pair<std::string, std::string>>> id_dirs(Connection& conn, std::string_view sql,
                                                                 std::string_view source) {
    auto rows = TRY(TRY(conn.query(sql, db::params(source))).rows());
    std::vector<std::pair<std::string, std::string>> out;
    out.reserve(rows.size());
    for (const auto& r : rows) out.emplace_back(r.str(0), r.str(1));
    return out;
}

db::TextList chunk_list(std::span<const std::string> ids) { return {{ids.begin(), ids.end()}}; }

// "name" with quotes and backslashes escaped, for log lines.
std::string quoted(std::string_view s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

// Moves one chunk of live photos (and their boxes) into the parked tables
// and deletes the live rows, journaled as removed, all in one transaction.
// Returns the number of photos moved.
Result<std::uint64_t> park_chunk(Connection& w, journal::Signal& journal_writes, std::span<const std::string> ids) {
    const auto list = db::params(chunk_list(ids));
    auto tx = TRY_CTX("park copy", db::Transaction::begin(w));
    // Stale parked copies of the same photos go first, so a photo is never
    // parked twice.
    TRY_CTX("park copy",
            w.execute("DELETE FROM parked_detections WHERE image_id IN "
                      "(SELECT id FROM parked_images WHERE lr_id IN (SELECT unnest(?)))",
                      list));
    TRY_CTX("park copy", w.execute("DELETE FROM parked_images WHERE lr_id IN (SELECT unnest(?))", list));
    // BY NAME with SELECT *: the move is verbatim whatever columns exist.
    TRY_CTX("park copy",
            w.execute("INSERT INTO parked_detections BY NAME SELECT * FROM detections WHERE image_id IN "
                      "(SELECT id FROM images WHERE lr_id IN (SELECT unnest(?)))",
                      list));
    TRY_CTX("park copy", w.execute("INSERT INTO parked_images BY NAME SELECT * FROM images "
                                   "WHERE lr_id IN (SELECT unnest(?))",
                                   list));

    std::vector<std::string> id_vec(ids.begin(), ids.end());
    auto removed = journal::prepare_removed(w, id_vec);
    // The removal is journaled with the next revision; the parked copy
    // carries it, so that the restore's revision comes after it and readers
    // that skip revisions already seen do not skip the photo's return.
    TRY_CTX("park copy", w.execute("UPDATE parked_images SET rev = COALESCE(rev, 0) + 1 "
                                   "WHERE lr_id IN (SELECT unnest(?))",
                                   list));
    TRY_CTX("park remove",
            w.execute("DELETE FROM detections WHERE image_id IN "
                      "(SELECT id FROM images WHERE lr_id IN (SELECT unnest(?)))",
                      list));
    auto photos = TRY_CTX("park remove", w.execute("DELETE FROM images WHERE lr_id IN (SELECT unnest(?))", list));
    journal::record_removed(w, journal_writes, removed);
    // A journal append that failed has aborted the transaction: the commit
    // then fails and nothing of the chunk stays.
    TRY_CTX("park remove", tx.commit());
    return static_cast<std::uint64_t>(std::max<std::int64_t>(photos, 0));
}

// Moves one chunk of parked photos of the source back into the live
// tables, in one transaction. A parked photo whose lr_id is live again is
// not restored (the live row wins) and its parked copy is dropped. Returns
// the number of photos restored.
Result<std::uint64_t> restore_chunk(Connection& w, journal::Signal& journal_writes, std::string_view source,
                                    std::span<const std::string> ids) {
    const auto p = db::params(source, chunk_list(ids));
    // $1 the source, $2 the chunk's lr_ids.
    constexpr std::string_view kChunkIds =
        "SELECT id FROM parked_images WHERE catalog = $1 AND lr_id IN (SELECT unnest($2))";
    // A photo whose analysis session has gone since comes back without one.
    constexpr std::string_view kSession =
        "CASE WHEN session_id IN (SELECT id FROM sessions) THEN session_id END AS session_id";

    auto tx = TRY_CTX("restore", db::Transaction::begin(w));
    std::vector<std::int64_t> restored;
    {
        auto rows = TRY_CTX("restore",
                            w.query(fmt::format("{} AND lr_id NOT IN (SELECT lr_id FROM images WHERE lr_id IS NOT "
                                                "NULL) ORDER BY id",
                                                kChunkIds),
                                    p));
        auto all = TRY_CTX("restore", rows.rows());
        for (const auto& r : all)
            if (auto id = r.opt_i64(0)) restored.push_back(*id);
    }
    TRY_CTX("restore",
            w.execute(fmt::format("INSERT INTO images BY NAME SELECT * REPLACE ({}) FROM parked_images "
                                  "WHERE catalog = $1 AND lr_id IN (SELECT unnest($2)) "
                                  "AND lr_id NOT IN (SELECT lr_id FROM images WHERE lr_id IS NOT NULL)",
                                  kSession),
                      p));
    TRY_CTX("restore",
            w.execute(fmt::format("INSERT INTO detections BY NAME SELECT * REPLACE ({}) FROM parked_detections "
                                  "WHERE image_id IN (SELECT id FROM images WHERE lr_id IN (SELECT unnest($2))) "
                                  "AND image_id IN ({}) AND id NOT IN (SELECT id FROM detections)",
                                  kSession, kChunkIds),
                      p));
    TRY_CTX("restore",
            w.execute(fmt::format("DELETE FROM parked_detections WHERE image_id IN ({})", kChunkIds), p));
    TRY_CTX("restore",
            w.execute("DELETE FROM parked_images WHERE catalog = $1 AND lr_id IN (SELECT unnest($2))", p));
    // Readers of the journal learn that the photos are back.
    journal::record_changes_for_images(w, journal_writes, restored, journal::ChangeKind::analysis_done);
    TRY_CTX("restore", tx.commit());
    return static_cast<std::uint64_t>(restored.size());
}

// Runs `move` over `ids` in chunks of kChunk, in order, adding what each
// chunk moved to `total`; stops at the first failure.
template <class Move>
Result<> in_chunks(std::span<const std::string> ids, std::uint64_t& total, Move&& move) {
    for (std::size_t at = 0; at < ids.size(); at += kChunk)
        total += TRY(move(ids.subspan(at, std::min(kChunk, ids.size() - at))));
    return ok();
}

}  // namespace

Result<std::vector<std::string>> excluded_dirs(Connection& conn, std::string_view source) {
    auto rows = TRY_CTX("exclusion list",
                        conn.query("SELECT DISTINCT rel_dir FROM source_exclusions WHERE catalog = ? ORDER BY rel_dir",
                                   db::params(source)));
    std::vector<std::string> out;
    TRY_CTX("exclusion list", rows.for_each([&](const db::Row& r) {
        auto dir = r.opt_str(0);
        if (!dir) return true;
        // Excluding the root would be removing the source: such rows name
        // nothing and are left out.
        if (dir->find_first_not_of('/') != std::string::npos) out.push_back(std::move(*dir));
        return true;
    }));
    return out;
}

Result<bool> set_excluded(Connection& writer, std::string_view source, std::string_view rel_dir, bool excluded) {
    auto dirs = TRY(excluded_dirs(writer, source));
    const bool present = std::find(dirs.begin(), dirs.end(), rel_dir) != dirs.end();
    if (excluded) {
        if (present) return false;
        TRY_CTX("insert exclusion", writer.execute("INSERT INTO source_exclusions (catalog, rel_dir) VALUES (?, ?)",
                                                   db::params(source, rel_dir)));
        return true;
    }
    if (!present) return false;
    TRY_CTX("delete exclusion", writer.execute("DELETE FROM source_exclusions WHERE catalog = ? AND rel_dir = ?",
                                               db::params(source, rel_dir)));
    return true;
}

Result<Reconciled> reconcile(Connection& writer, journal::Signal& journal_writes, std::string_view source) {
    // 1. The exclusions. A failed read ends here: taking it for "nothing
    //    excluded" would bring every parked photo back.
    const auto dirs = TRY(excluded_dirs(writer, source));

    // 2. Live photos under an excluded folder, and parked ones under none.
    std::vector<std::string> to_park;
    if (!dirs.empty()) {
        auto live = TRY_CTX("read photos to park",
                            id_dirs(writer,
                                    "SELECT lr_id, COALESCE(rel_dir, '') FROM images "
                                    "WHERE catalog = ? AND lr_id IS NOT NULL ORDER BY id",
                                    source));
        for (auto& [id, dir] : live)
            if (is_excluded_dir(dir, dirs)) to_park.push_back(std::move(id));
    }
    std::vector<std::string> to_restore;
    {
        auto parked = TRY_CTX("read parked photos",
                              id_dirs(writer,
                                      "SELECT lr_id, COALESCE(rel_dir, '') FROM parked_images "
                                      "WHERE catalog = ? AND lr_id IS NOT NULL ORDER BY id",
                                      source));
        for (auto& [id, dir] : parked)
            if (!is_excluded_dir(dir, dirs)) to_restore.push_back(std::move(id));
    }

    Reconciled out;
    auto log_moves = [&] {
        if (out.parked == 0 && out.restored == 0) return;
        quillo_core::scan_log(fmt::format("source exclusions {}: {} photo(s) set aside, {} restored",
                                          quoted(source), out.parked, out.restored));
    };
    // Folds the moves into the database file; its failure changes nothing.
    auto checkpoint = [&] {
        quillo_core::best_effort(writer.exec("CHECKPOINT"), fmt::format("source exclusions {}: checkpoint", quoted(source)));
    };
    // A failed chunk ends the call; the chunks before it stay moved.
    auto stop = [&](Error e) -> Result<Reconciled> {
        if (out.parked > 0 || out.restored > 0) checkpoint();
        log_moves();
        return std::unexpected(std::move(e));
    };

    // 3. Park, chunk by chunk.
    if (!to_park.empty()) {
        // Columns a later migration added to the live tables must exist in
        // the twins before rows move BY NAME.
        TRY_CTX("parking columns", quillo_core::database_migrations::sync_parked_columns(writer));
        auto r = in_chunks(to_park, out.parked, [&](auto chunk) { return park_chunk(writer, journal_writes, chunk); });
        if (!r) return stop(std::move(r).error());
        checkpoint();
    }

    // 4. Restore, chunk by chunk.
    if (!to_restore.empty()) {
        auto r = in_chunks(to_restore, out.restored,
                           [&](auto chunk) { return restore_chunk(writer, journal_writes, source, chunk); });
        if (!r) return stop(std::move(r).error());
        checkpoint();
    }

    log_moves();
    return out;
}

Result<std::vector<std::pair<std::string, std::uint64_t>>> parked_counts(Connection& conn, std::string_view source,
                                                                         const std::vector<std::string>& dirs) {
    auto rows = TRY_CTX("parked photos", TRY_CTX("parked photos", conn.query("SELECT COALESCE(rel_dir, '') FROM "
                                                                             "parked_images WHERE catalog = ?",
                                                                             db::params(source)))
                                             .rows());
    std::vector<std::pair<std::string, std::uint64_t>> out;
    out.reserve(dirs.size());
    for (const auto& dir : dirs) {
        // One folder at a time: a nested exclusion counts in its own entry
        // and in its parent's.
        const std::vector<std::string> one{dir};
        std::uint64_t n = 0;
        for (const auto& r : rows)
            if (is_excluded_dir(r.str(0), one)) ++n;
        out.emplace_back(dir, n);
    }
    return out;
}

namespace {

// Runs `steps` in one transaction unless the caller already holds one (a
// removal that forgets the parked rows inside its own transaction).
template <class Fn>
Result<> all_or_nothing(Connection& writer, Fn&& steps) {
    if (writer.in_transaction()) return steps();
    auto tx = TRY(db::Transaction::begin(writer));
    TRY(steps());
    return tx.commit();
}

}  // namespace

Result<> forget_source(Connection& writer, std::string_view source) {
    const auto p = db::params(source);
    return all_or_nothing(writer, [&]() -> Result<> {
        TRY_CTX("parked_detections",
                writer.execute("DELETE FROM parked_detections WHERE image_id IN "
                               "(SELECT id FROM parked_images WHERE catalog = ?)",
                               p));
        TRY_CTX("parked_images", writer.execute("DELETE FROM parked_images WHERE catalog = ?", p));
        TRY_CTX("source_exclusions", writer.execute("DELETE FROM source_exclusions WHERE catalog = ?", p));
        return ok();
    });
}

Result<> forget_session(Connection& writer, std::int64_t session_id) {
    const auto p = db::params(session_id);
    return all_or_nothing(writer, [&]() -> Result<> {
        TRY_CTX("parked_detections",
                writer.execute("DELETE FROM parked_detections WHERE image_id IN "
                               "(SELECT id FROM parked_images WHERE session_id = ?)",
                               p));
        TRY_CTX("parked_images", writer.execute("DELETE FROM parked_images WHERE session_id = ?", p));
        return ok();
    });
}

bool ExcludedDirsCache::is_excluded(std::string_view rel_dir, const Reader& read, Clock::time_point now) {
    std::lock_guard lock(mu_);
    if (now - stamped_ > kMaxAge) {
        // A failed read keeps the last list known: an empty list would let
        // the scan ingest photos of excluded folders.
        if (auto fresh = read()) dirs_ = std::move(*fresh);
        stamped_ = now;
    }
    return is_excluded_dir(rel_dir, dirs_);
}

std::vector<std::string> ExcludedDirsCache::dirs() const {
    std::lock_guard lock(mu_);
    return dirs_;
}

}  // namespace quillo_tauri::server::source_exclusions
