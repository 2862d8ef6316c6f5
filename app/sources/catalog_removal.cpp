/*
 * Removes a source from the database, from memory and from the image cache, in that order. The
 * route handler first asks a pooled reader whether the name is known, then starts the blocking
 * removal. The rows go under the removal gate and the writer lock; the in-memory slots and the
 * cached files follow once both are released. The ids that lead to the cached files are collected
 * before the photo rows are deleted and handed on in the outcome. Main tables stop the removal on
 * an error, while side tables only log theirs.
 */
#include "app/sources/catalog_removal.h"

#include <chrono>
#include <cstdio>

#include <fmt/format.h>

#include "app/analysis/identify_session.h"
#include "app/images/thumb_cache.h"
#include "app/runtime/gates.h"
#include "app/runtime/journal.h"
#include "app/runtime/plugin_state.h"
#include "app/sources/source_exclusions/source_exclusions.h"
#include "app/sources/sources_context.h"
#include "core/db/duckdb.h"
#include "core/migrations/table_rebuild.h"
#include "core/sources/scan_log.h"
#include "core/store/pending_keywords.h"
#include "core/support/applog.h"

namespace quillo_tauri::server {

namespace db = quillo_core::db;
namespace dm = quillo_core::database_migrations;
namespace fs = std::filesystem;
using quillo_core::debug_quoted;
using quillo_core::Result;
using quillo_core::scan_log;
using quillo_core::applog::durable;
using Clock = std::chrono::steady_clock;

namespace {

std::int64_t ms_since(Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

// Empty when the query fails or gives no value, so the caller picks the fallback: 0 to skip an
// optional step, -1 to fail the final check.
std::optional<std::int64_t> count(db::Connection& conn, std::string_view sql, const db::Params& p = {}) {
    auto n = conn.query_i64(sql, p);
    if (!n || !*n) return std::nullopt;
    return **n;
}

// Sets the progress of the removal in hand.
struct Progress {
    // References only: the object must not outlive the arguments of remove_catalog_blocking.
    const SourcesContext& state;
    const std::string& name;
    void set(std::string_view phase, std::uint64_t done = 0, std::uint64_t total = 0) const {
        state.gates->removal_progress.with(
            [&](RemovalProgress& p) { p.set(name, std::string(phase), done, total); });
    }
    void finish() const {
        state.gates->removal_progress.with([](RemovalProgress& p) { p.finish(); });
    }
};

// Drops the row count and keeps the error, so a delete's result fits
// remove_catalog_rows_reporting.
Result<> as_unit(Result<std::int64_t> r) {
    if (!r) return std::unexpected(std::move(r).error());
    return {};
}

// What the later steps need once the locks are gone.
struct DbOutcome {
    std::vector<std::string> lr_ids;
    RemovedCounts counts;
};

// Steps 1 to 12, under the removal gate's exclusive side and the writer.
Result<DbOutcome> remove_rows(const SourcesContext& state, const std::string& name, const Progress& progress) {
    // The quoted form is for log and error texts only; the SQL binds the plain name.
    const std::string q = debug_quoted(name);
    // Published before the locks are taken, so a wait for them already shows as a running removal.
    progress.set("database");
    // Gate first, then writer; both are held until the function returns. Code that needs both must
    // take them in this order, or the two could deadlock.
    auto gate = state.gates->removal_gate.write();
    auto w = state.writer->lock();
    db::Connection& conn = w.conn();
    DbOutcome out;

    // 2. The photos whose cached images go at the end.
    if (auto rows = conn.query("SELECT lr_id FROM images WHERE catalog = ? AND lr_id IS NOT NULL", db::params(name)))
        (void)rows->for_each([&](const db::Row& r) {
            out.lr_ids.push_back(r.str(0));
            return true;
        });

    // 3. The boxes of the source's photos and of its sessions (photos of
    // another source filed under one of them go with it).
    const dm::SqlCondition remove_boxes{
        "image_id IN (SELECT id FROM images WHERE catalog = ?) OR session_id IN (SELECT id FROM sessions WHERE catalog = "
        "?)",
        db::params(name, name)};
    // The exact opposite of remove_boxes. The IS NULL arms are needed because NULL NOT IN (...) is
    // NULL, not true, once the list has a row: a box with no image_id, filed in another source's
    // session, would otherwise match neither condition.
    const dm::SqlCondition keep_boxes{
        "(image_id IS NULL OR image_id NOT IN (SELECT id FROM images WHERE catalog = ?)) AND (session_id IS NULL OR "
        "session_id NOT IN (SELECT id FROM sessions WHERE catalog = ?))",
        db::params(name, name)};

    // 4. Fresh indexes make the mass delete workable.
    progress.set("db_rebuild");
    auto t = Clock::now();
    if (auto n = dm::repair_table_indexes(conn, "detections")) {
        // Written to the database file at once: a process killed during
        // the deletes that follow must not replay the new indexes from the
        // log, which leaves them unreadable.
        (void)conn.exec("CHECKPOINT");
        scan_log(fmt::format("remove {}: {} index de detections refaits en {}ms", q, *n, ms_since(t)));
    }
    else
        durable(fmt::format("remove {}: réparation des index de detections impossible ({}) — on tente le DELETE quand "
                            "même",
                            q, n.error().to_string()));

    // 5. The boxes.
    t = Clock::now();
    const std::int64_t boxes_before = count(conn, "SELECT COUNT(*) FROM detections").value_or(0);
    // Boxes go before photos and sessions, because both conditions find them through those tables;
    // with the rows already gone, nothing of the source would match.
    TRY_CTX("prune detections", dm::prune_detections(conn, remove_boxes, keep_boxes));
    // A failed recount falls back on the earlier count, so the removal reports 0 boxes instead of
    // a false total.
    const std::int64_t boxes_after = count(conn, "SELECT COUNT(*) FROM detections").value_or(boxes_before);
    scan_log(fmt::format("remove {}: rebuild_detections {}ms ({}->{} rows)", q, ms_since(t), boxes_before, boxes_after));

    // 6. The photos.
    progress.set("db_rows");
    t = Clock::now();
    const std::int64_t photos_before = count(conn, "SELECT COUNT(*) FROM images").value_or(0);
    // The condition names the rows to keep. Photos of another source filed under one of this
    // source's sessions go too, so the reported number can exceed the photos tagged with the name.
    // It reads `sessions`, so it must run before those rows are deleted.
    TRY_CTX("rebuild images",
            dm::rebuild_images_keeping(
                conn, dm::SqlCondition{"(catalog IS NULL OR catalog <> ?) AND (session_id IS NULL OR session_id NOT IN "
                                       "(SELECT id FROM sessions WHERE catalog = ?))",
                                       db::params(name, name)}));
    const std::optional<std::int64_t> photos_after = count(conn, "SELECT COUNT(*) FROM images");
    // Guards the unsigned cast: a failed first count reads as 0, and 0 - 900 would wrap to a huge
    // number. With 1200 before and 900 after, 300 is reported.
    if (photos_after && photos_before > *photos_after)
        out.counts.images = static_cast<std::uint64_t>(photos_before - *photos_after);

    // 7. Sessions and the registry row.
    TRY_CTX("delete sessions", conn.execute("DELETE FROM sessions WHERE catalog = ?", db::params(name)));
    // The registry row goes after boxes, photos and sessions: an error in those steps returns
    // earlier and leaves the source registered.
    TRY_CTX("delete catalogs", conn.execute("DELETE FROM catalogs WHERE name = ?", db::params(name)));
    scan_log(fmt::format("remove {}: rebuild images + delete sessions/registry {}ms", q, ms_since(t)));

    // 8. Side tables, best effort.
    for (const char* table : {"analysis_skips", "source_coverage", "folder_scan_summary", "keyword_live_marks"})
        remove_catalog_rows_reporting(
            name, table,
            as_unit(conn.execute(fmt::format("DELETE FROM {} WHERE catalog = ?", table), db::params(name))));
    remove_catalog_rows_reporting(name, "parked photos", source_exclusions::forget_source(conn, name));
    // Members are found through their collection's catalog, so they go before the collections; in
    // the other order the subselect would come up empty and they would stay.
    remove_catalog_rows_reporting(
        name, "lr_collection_members",
        as_unit(conn.execute("DELETE FROM lr_collection_members WHERE collection_id IN (SELECT id FROM lr_collections "
                             "WHERE catalog = ?)",
                             db::params(name))));
    remove_catalog_rows_reporting(
        name, "lr_collections",
        as_unit(conn.execute("DELETE FROM lr_collections WHERE catalog = ?", db::params(name))));
    // Not limited to this source: an entry stays only while a stored or parked photo has its
    // lr_id, so this runs after the photos are deleted. The IS NOT NULL filters matter, since a
    // single NULL in a NOT IN list keeps the test from ever being true and nothing would be
    // deleted.
    remove_catalog_rows_reporting(
        name, "file_sync_pending",
        as_unit(conn.execute("DELETE FROM file_sync_pending WHERE lr_id NOT IN (SELECT lr_id FROM images WHERE lr_id IS "
                             "NOT NULL) AND lr_id NOT IN (SELECT lr_id FROM parked_images WHERE lr_id IS NOT NULL)")));
    // The table is rebuilt only when the source has rows in it; a failed count reads as none. The
    // kept rows include those with no catalog, which `catalog <> ?` alone would lose.
    if (count(conn, "SELECT COUNT(*) FROM pending_keywords WHERE catalog = ?", db::params(name)).value_or(0) > 0)
        remove_catalog_rows_reporting(
            name, "pending_keywords",
            quillo_core::store::rebuild_pending_keywords_keeping(
                conn, dm::SqlCondition{"catalog IS NULL OR catalog <> ?", db::params(name)}));

    // 9. Boxes whose photo is gone, whoever left them.
    progress.set("db_orphans");
    t = Clock::now();
    (void)conn.execute("DELETE FROM detections WHERE image_id NOT IN (SELECT id FROM images)");
    scan_log(fmt::format("remove {}: orphan sweep {}ms", q, ms_since(t)));

    // 10.
    progress.set("db_checkpoint");
    t = Clock::now();
    (void)conn.exec("CHECKPOINT");
    scan_log(fmt::format("remove {}: CHECKPOINT {}ms", q, ms_since(t)));

    // 11. Nothing of the source may be left before the removal is told.
    const std::int64_t left =
        count(conn, "SELECT COUNT(*) FROM images WHERE catalog = ?", db::params(name)).value_or(-1);
    // A count that could not be read arrives as -1 and fails here too, so success needs a real 0.
    if (left != 0)
        return quillo_core::fail("verification failed: {} image row(s) still tagged {} after delete", left, q);

    // 12. The journal tells outside readers the source's photos are gone.
    (void)journal::insert(conn, *state.journal_writes, std::nullopt, name, journal::ChangeKind::catalog_removed, 0);
    // Boxes swept in step 9 are not included, since boxes_after was read before it.
    if (boxes_before > boxes_after) out.counts.detections = static_cast<std::uint64_t>(boxes_before - boxes_after);
    return out;
}

// 13. The in-memory traces of the source.
void forget_slots(const SourcesContext& state, const std::string& name) {
    IdentifyState& id = *state.identify;
    id.identify_session.with([&](std::optional<IdentifySession>& s) {
        if (s && s->catalog == name) s.reset();
    });
    // The plug-in's heartbeat on the removed catalog no longer counts it as
    // open: the next heartbeat says again what is open.
    bool was_open = false;
    if (state.plugin) {
        std::lock_guard lock(state.plugin->heartbeat_mu);
        // An empty lr_catalog equals no name, so it needs no check of its own.
        if (state.plugin->lr_catalog == name) {
            was_open = true;
            state.plugin->lr_catalog.reset();
            state.plugin->lr_catalog_path.reset();
            state.plugin->lr_heartbeat_at.reset();
        }
    }
    // Done after heartbeat_mu is released, and only when the removed catalog was the open one;
    // another catalog's heartbeat stays valid.
    if (was_open) {
        id.plugin_last_seen.set(std::nullopt);
        // The next report registers the catalog again, as a new source.
        id.lr_catalog_stored.set(std::nullopt);
    }
}

}  // namespace

// Only logs, so the caller goes on with its next step after a failure.
void remove_catalog_rows_reporting(std::string_view name, std::string_view label, const Result<>& outcome) {
    if (outcome) return;
    durable(fmt::format("remove {}: {} not cleaned ({})", debug_quoted(name), label, outcome.error().to_string()));
}

Result<RemovedCounts> remove_catalog_blocking(const SourcesContext& state, const std::string& name) {
    const Progress progress{state, name};
    // The progress ends on every way out, a throw included: a removal that
    // stopped must never show as still running.
    struct EndProgress {
        const Progress& p;
        // Destructors are noexcept by default: an exception leaving this one would end the
        // process, so it is dropped.
        ~EndProgress() {
            try {
                p.finish();
            } catch (...) {
            }
        }
    } end_progress{progress};
    auto rows = remove_rows(state, name, progress);
    // On an error the in-memory slots and the cached files are left untouched.
    if (!rows) return std::unexpected(std::move(rows).error());
    forget_slots(state, name);

    // 14. Cached images, without any database lock.
    const std::uint64_t n = rows->lr_ids.size();
    progress.set("thumbnails", 0, n);
    for (std::size_t i = 0; i < rows->lr_ids.size(); ++i) {
        const std::string key = images::cache_key(rows->lr_ids[i]);
        std::error_code ec;
        // The error_code overload does not throw, so a photo without a cached file in one of the
        // two variants does not stop the loop.
        fs::remove(images::thumb_path_for(state.thumbnails_dir, key, false), ec);
        fs::remove(images::thumb_path_for(state.thumbnails_dir, key, true), ec);
        // Limits the updates to one in 32 photos: for 100 ids they come at 0, 32, 64 and 96.
        if (i % 32 == 0) progress.set("thumbnails", i, n);
    }
    std::fprintf(stderr, "[quillo] removed catalog %s: %llu images, %llu detections\n", debug_quoted(name).c_str(),
                 static_cast<unsigned long long>(rows->counts.images),
                 static_cast<unsigned long long>(rows->counts.detections));
    return rows->counts;
}

namespace {

// The database's own text stays in the durable log; the client learns only
// that the removal failed.
nlohmann::json removal_failed(const std::string& name, const quillo_core::Error& error) {
    durable(fmt::format("catalog remove {} FAILED: {}", debug_quoted(name), error.to_string()));
    return {{"ok", false}, {"error", std::string(kRemovalFailed)}};
}

}  // namespace

nlohmann::json catalog_remove(const SourcesContext& state, const std::string& name) {
    bool known = false;
    {
        // The reader is released at the end of this block, before the removal takes the writer.
        auto r = state.read_pool->lock();
        auto n = r->query_i64(
            "SELECT (SELECT COUNT(*) FROM catalogs WHERE name = ?) + (SELECT COUNT(*) FROM images WHERE catalog = ?) + "
            "(SELECT COUNT(*) FROM sessions WHERE catalog = ?) + (SELECT COUNT(*) FROM parked_images WHERE catalog = ?) + "
            "(SELECT COUNT(*) FROM pending_keywords WHERE catalog = ?) + (SELECT COUNT(*) FROM lr_collections WHERE "
            "catalog = ?) + (SELECT COUNT(*) FROM analysis_skips WHERE catalog = ?) + (SELECT COUNT(*) FROM "
            "source_coverage WHERE catalog = ?) + (SELECT COUNT(*) FROM folder_scan_summary WHERE catalog = ?) + "
            "(SELECT COUNT(*) FROM keyword_live_marks WHERE catalog = ?) + (SELECT COUNT(*) FROM source_exclusions "
            "WHERE catalog = ?)",
            db::params(name, name, name, name, name, name, name, name, name, name, name));
        if (!n) return removal_failed(name, n.error());
        // The sum covers eleven tables, not just the registry, so leftovers of a removal that
        // stopped halfway can still be removed: no registry row but 40 photos gives 40, a known
        // name. A new table in the query needs one more bound name.
        known = *n && **n > 0;
    }
    if (!known) return {{"ok", false}, {"error", "unknown_source"}};
    auto removed = remove_catalog_blocking(state, name);
    if (!removed) return removal_failed(name, removed.error());
    return {{"ok", true}, {"images", removed->images}, {"detections", removed->detections}};
}

}  // namespace quillo_tauri::server
