/*
 * Scans the Photos library into a catalog: it compares the library's listing with the photos
 * already stored, retires those that vanished, and hands the new or changed ones to worker
 * threads. `run_apple_scan_with` drives this on a blocking thread, started by the runners
 * registered at the end, and goes through resume row, batch start, listing, plan, journal
 * recovery, workers and settlement in that order. `KnownPhotos` is the compact table behind the
 * comparison, and retirement depends on the marks `plan_rescan` leaves in it. The batch state is
 * shared with the interface, so updates check the sequence number first.
 */
#include "app/photos/apple_scan.h"

#include <algorithm>
#include <bit>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/analysis/scan_workers.h"
#include "app/analysis/skip_log.h"
#include "app/batch/batch_resume.h"
#include "app/batch/dispatch.h"
#include "app/batch/plugin_link.h"
#include "app/images/thumb_cache.h"
#include "app/photos/apple_journal.h"
#include "app/photos/apple_workers.h"
#include "app/photos/photos_state.h"
#include "app/runtime/blocking_pool.h"
#include "app/runtime/events.h"
#include "app/runtime/gates.h"
#include "app/sources/detector_wait.h"
#include "app/sources/photo_removal.h"
#include "app/sources/retire_unlisted.h"
#include "core/db/duckdb.h"
#include "core/photos/apple_db.h"
#include "core/sources/scan_log.h"
#include "core/stacks/stacks.h"
#include "core/store/sessions.h"
#include "core/support/applog.h"

namespace quillo_tauri::server::apple_photos {

namespace db = quillo_core::db;
namespace fs = std::filesystem;
namespace store = quillo_core::store;
using quillo_core::debug_quoted;
using quillo_core::scan_log;
using quillo_core::applog::durable;
using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

// Below this many known photos a loss is never judged by its proportion.
constexpr std::size_t kPlausibleFloor = 10;
constexpr std::uint32_t kCloudOnlyMin = 480;

// Runs `f` under the batch lock, and only while the batch is still this run's, so a late update
// cannot land on a successor.
template <class F>
void with_own_batch(const SourcesContext& state, std::uint64_t seq, F&& f) {
    state.batches->batch.with([&](BatchState& b) {
        if (b.seq == seq) f(b);
    });
}

void delete_resume_rows(const SourcesContext& state, const std::string& key) {
    auto w = state.writer->lock();
    // The done rows go first: a stop between the two statements leaves a resume row without
    // progress, not progress without its resume row. A failed delete is logged and the other is
    // still tried.
    for (const char* sql : {"DELETE FROM batch_resume_done WHERE key = ?", "DELETE FROM batch_resume WHERE key = ?"})
        if (auto r = w->execute(sql, db::params(key)); !r)
            durable(fmt::format("apple scan: resume row not deleted ({})", r.error().to_string()));
}

// Checkpoint, progress cleared and the batch settled, only while it is
// still this run's. A finished or cancelled run drops its resume rows; a run
// that a failure paused (a worker that threw, none left to go on) keeps them
// and stays paused with its reason, so its photos are not called done.
void end_of_batch(const SourcesContext& state, std::uint64_t seq, const std::optional<std::string>& key,
                  const std::string& catalog, const QueuedWork& again) {
    {
        // The braces release the writer before `delete_resume_rows` locks it again.
        auto w = state.writer->lock();
        if (auto r = w->exec("CHECKPOINT"); !r) durable("apple scan: CHECKPOINT failed: " + r.error().to_string());
    }
    // A paused batch has not ended unless it was also cancelled: paused with control `run` stays
    // resumable, paused with `cancel` settles as cancelled.
    const auto ends = [](const BatchState& b) {
        return b.status != BatchStatus::paused || b.control == BatchControl::cancel;
    };
    // The resume rows go before the batch says it ended, so that nothing
    // that sees it done (the interface, a quit) still finds it resumable.
    if (key && state.batches->batch.with([&](const BatchState& b) { return b.seq == seq && ends(b); }))
        delete_resume_rows(state, *key);
    state.batches->batch.with([&](BatchState& b) {
        // The batch lock was released after the check above, so ownership is tested again.
        if (b.seq != seq) return;
        if (!ends(b)) {
            // Nothing runs behind the paused batch any more: a resume
            // queues the scan again, which passes over what is stored.
            state.batches->halted_rerun.set(HaltedRerun{seq, QueueEntry{catalog, std::nullopt, again, "apple", 0}});
            durable(fmt::format("BATCH DONE (apple) — paused {}/{} ({}), icloud_fetches={}", b.done, b.total,
                                b.halted, b.icloud_fetches));
            // Leaves only the lambda; the run is still marked inactive below.
            return;
        }
        const bool cancelled = b.control == BatchControl::cancel;
        b.status = cancelled ? BatchStatus::cancelled : BatchStatus::done;
        // A finished batch reads as complete even when the counter lagged: 97 of 100 becomes 100
        // of 100. A cancelled one keeps its true count.
        if (!cancelled && b.total != 0) b.done = b.total;
        b.control = BatchControl::run;
        durable(fmt::format("BATCH DONE (apple) — {} {}/{}, icloud_fetches={}", cancelled ? "cancelled" : "done",
                            b.done, b.total, b.icloud_fetches));
    });
    // Only now is the run over for whoever waits on the batch.
    set_server_run_active(state, false);
}

void data_changed(const SourcesContext& state) { state.events->send(UIEvent{UIEvent::DataChanged{}}); }

// Known photos of the catalog; empty when unreadable.
KnownPhotos known_photos(const SourcesContext& state, const std::string& catalog) {
    auto w = state.writer->lock();
    auto known = read_known_photos(*w, catalog);
    // The empty table returned on failure has nothing unlisted either, so an unreadable database
    // leads to repeated analysis but retires no photo.
    if (!known) {
        durable(fmt::format("apple scan {}: known photos unreadable, every photo analysed again", debug_quoted(catalog)));
        return {};
    }
    return std::move(*known);
}

void retire(const SourcesContext& state, std::uint64_t seq, const std::string& catalog, std::size_t listed,
            const KnownPhotos& known) {
    // Meaningful only after `plan_rescan` has marked what the library listed; before that, the
    // whole table counts as gone.
    const std::vector<std::string> gone = known.unlisted();
    if (gone.empty()) return;

    const int status = state.photos->access->authorization_status();
    const RetireVerdict why = implausible_retirement(status, listed, gone.size(), known.size());
    // The batch goes on and says why the user's photos stayed.
    if (why) with_own_batch(state, seq, [&](BatchState& b) { b.halted = *why; });
    (void)retire_unlisted(state, fmt::format("apple scan {}", debug_quoted(catalog)), gone, why);
}

}  // namespace

void KnownPhotos::add(std::string_view lr_id, std::int64_t mtime) {
    // A repeated id is ignored, and the time of its first entry stays.
    if (find(lr_id)) return;
    // `start_` holds one offset more than there are entries, so that entry e spans start_[e] to
    // start_[e + 1]. Adding "ap:A" and "ap:BC" gives the text "ap:Aap:BC" and the offsets 0, 4, 9.
    if (start_.empty()) start_.push_back(0);
    text_ += lr_id;
    start_.push_back(text_.size());
    mtime_.push_back(mtime);
    listed_.push_back(0);
    // At most half full, so probes stay short.
    if (2 * mtime_.size() > slots_.size()) {
        // The new entry is already in the arrays, and `grow` inserts them all, so placing it again
        // below would duplicate it.
        grow();
        return;
    }
    const std::uint64_t h = std::hash<std::string_view>{}(lr_id);
    const std::size_t mask = slots_.size() - 1;
    std::size_t i = h & mask;
    while (slots_[i] != 0) i = (i + 1) & mask;
    // A slot packs the upper 32 bits of the hash with the entry number plus one, leaving 0 free to
    // mean empty. `mtime_` already counts the new entry, so its size is that number. Entry numbers
    // have to fit in 32 bits.
    slots_[i] = (h & 0xffffffff00000000ull) | mtime_.size();
}

void KnownPhotos::grow() {
    // A power of two, so that `mask` can replace a modulo. The first entry gives 64 slots; the
    // 33rd exceeds half of them, and 4 * 33 = 132 rounds up to 256. Ids are not compared while
    // refilling because `add` has kept them unique.
    slots_.assign(std::bit_ceil(std::max<std::size_t>(64, 4 * mtime_.size())), 0);
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t e = 0; e < mtime_.size(); ++e) {
        const std::uint64_t h = std::hash<std::string_view>{}(id(e));
        std::size_t i = h & mask;
        while (slots_[i] != 0) i = (i + 1) & mask;
        slots_[i] = (h & 0xffffffff00000000ull) | (e + 1);
    }
}

std::optional<std::size_t> KnownPhotos::find(std::string_view lr_id) const {
    // An empty table would make `mask` wrap around and the loop read a slot that does not exist.
    if (slots_.empty()) return std::nullopt;
    const std::uint64_t h = std::hash<std::string_view>{}(lr_id);
    const std::uint64_t tag = h & 0xffffffff00000000ull;
    const std::size_t mask = slots_.size() - 1;
    // Linear probing ends at the first empty slot, and there is one because the table is at most
    // half full.
    for (std::size_t i = h & mask; slots_[i] != 0; i = (i + 1) & mask) {
        const std::uint64_t s = slots_[i];
        // Comparing hash bits first avoids most string comparisons. Equal bits do not prove equal
        // ids, hence the full comparison below.
        if ((s & 0xffffffff00000000ull) != tag) continue;
        const std::size_t e = (s & 0xffffffffull) - 1;
        if (id(e) == lr_id) return e;
    }
    return std::nullopt;
}

std::string_view KnownPhotos::id(std::size_t entry) const {
    // The view points into `text_` and becomes invalid when a later `add` makes that string
    // reallocate.
    return std::string_view(text_).substr(start_[entry], start_[entry + 1] - start_[entry]);
}

std::vector<std::string> KnownPhotos::unlisted() const {
    std::vector<std::string_view> gone;
    for (std::size_t e = 0; e < mtime_.size(); ++e)
        if (!listed_[e]) gone.push_back(id(e));
    // Sorts views and copies the text only on return, so the result is in a stable order and
    // independent of the table.
    std::sort(gone.begin(), gone.end());
    return {gone.begin(), gone.end()};
}

quillo_core::Result<KnownPhotos> read_known_photos(db::Connection& conn, const std::string& catalog) {
    KnownPhotos known;
    auto rows = conn.query("SELECT lr_id, COALESCE(file_mtime,0) FROM images WHERE catalog = ?", db::params(catalog));
    if (!rows) return std::unexpected(rows.error());
    for (;;) {
        auto chunk = rows->next_chunk();
        // A failure halfway discards the whole table: with a partial one, stored photos would look
        // new.
        if (!chunk) return std::unexpected(chunk.error());
        if (!*chunk) break;
        // Rows with a null `lr_id` are passed over, and a null time counts as 0.
        for (std::size_t r = 0; r < (*chunk)->size(); ++r)
            if (auto lr_id = (*chunk)->opt_text(0, r)) known.add(*lr_id, (*chunk)->opt_i64(1, r).value_or(0));
    }
    return known;
}

std::vector<AppleAsset> plan_rescan(std::vector<AppleAsset> listing, KnownPhotos& known, bool targeted) {
    std::vector<AppleAsset> plan;
    std::string lr_id = "ap:";  // one buffer: most identifiers outgrow the short-string room
    for (auto& a : listing) {
        lr_id.resize(3);
        lr_id += a.local_id;
        if (const auto entry = known.find(lr_id)) {
            // Marked before the time is compared, because an unchanged photo is still present. If
            // the skip came first, `retire` would take it for vanished.
            known.mark_listed(*entry);
            // Any difference in time counts, earlier or later: stored 100 and listed 100 is
            // skipped, listed 120 or 80 is planned. A targeted run takes its photos even when
            // nothing changed.
            if (!targeted && known.mtime(*entry) == a.modified) continue;
        }
        plan.push_back(std::move(a));
    }
    return plan;
}

std::optional<std::string> implausible_retirement(int access_status, std::size_t listed, std::size_t lost,
                                                  std::size_t known) {
    if (lost == 0) return std::nullopt;
    // The tests run from the plainest cause to the weakest. An empty listing is blamed on the
    // source, and without full access absent photos may merely be hidden. Proportion comes last:
    // of 10 known, losing 5 is refused and losing 4 accepted, while of 9 known even losing 8
    // passes.
    if (listed == 0) return fmt::format("source_vanished: {}", known);
    if (access_status != platform::kAuthAuthorized) return fmt::format("source_limited_access: {}/{}", lost, known);
    if (known >= kPlausibleFloor && lost * 2 >= known) return fmt::format("source_mass_loss: {}/{}", lost, known);
    return std::nullopt;
}

std::uint64_t apple_scan_prefetch_window() { return apple_prefetch_window(std::getenv("QUILLO_APPLE_PREFETCH")); }

std::optional<std::set<std::string>> apple_cloud_only(std::span<const std::string> ids) {
    auto dbh = quillo_core::apple_db::AppleMetaDb::open_for(ids);
    // No value means the metadata database could not be opened, which differs from an empty set,
    // nothing left to download.
    if (!dbh) return std::nullopt;
    return quillo_core::apple_db::cloud_only_in(dbh->conn(), ids, kCloudOnlyMin);
}

void run_apple_scan_with(const SourcesContext& state, std::uint64_t dispatched_seq, std::string catalog,
                         Albums albums, std::optional<std::set<std::string>> targets) {
    // Only a full scan compares the catalog with the whole library, so only it may conclude that a
    // photo is gone.
    const bool full = !albums && !targets;
    if (!targets) clear_source_skips(state, catalog);

    std::optional<std::string> key;
    bool start_paused = false;
    if (!targets) {
        key = batch_resume::apple_key(catalog, albums);
        Json work{{"albums", albums ? Json(*albums) : Json(nullptr)}, {"name", catalog}};
        {
            auto w = state.writer->lock();
            // Opened before the batch begins, so that a quit in between still leaves something to
            // resume. A failure is logged and the scan goes on without the row.
            if (auto r = batch_resume::begin(w.conn(), *key, "apple", work, "", 0,
                                             static_cast<std::int64_t>(batch_now()));
                !r)
                durable(fmt::format("apple scan {}: resume row not opened ({})", debug_quoted(catalog),
                                    r.error().to_string()));
        }
        start_paused =
            state.batches->paused_on_restore.with([&](std::set<std::string>& s) { return s.erase(*key) > 0; });
    }

    RunnerBatch init;
    init.kind = "apple";
    init.resume_key = key.value_or("");
    init.start_paused = start_paused;
    const auto fresh = begin_runner_batch(state, dispatched_seq, init);
    if (!fresh) {
        // Cancelled before it began: the resume row opened above (or kept
        // from the last launch) goes, or the next launch runs the scan the
        // user cancelled; then settle it so the queue moves on.
        const bool cancelled = state.batches->batch.with([&](const BatchState& b) {
            return b.seq == dispatched_seq && (b.control == BatchControl::cancel || b.status == BatchStatus::cancelled);
        });
        // A batch refused for another reason than cancellation keeps its resume row.
        if (key && cancelled) delete_resume_rows(state, *key);
        if (batch_is_current(state, dispatched_seq)) end_runner_batch(state, dispatched_seq);
        return;
    }
    const std::uint64_t seq = *fresh;
    if (start_paused) (void)batch_resume::note_control(state);
    set_server_run_active(state, true, 0, std::string("Scanning Apple Photos…"));

    // Copies the targets now, because they are moved into the run further down while a paused
    // batch still needs them to queue the work again.
    const QueuedWork again = targets ? QueuedWork(ReacquireApple{catalog, {targets->begin(), targets->end()}})
                                     : QueuedWork(AppleScan{catalog, albums});
    // The early exits share this order: the batch is settled before the next one is dispatched.
    auto settle = [&] {
        end_of_batch(state, seq, key, catalog, again);
        data_changed(state);
        try_dispatch_next(state);
    };

    // A scan queued right after launch would otherwise store its photos
    // without boxes, and they are never analysed again.
    if (!wait_for_detector(state, seq)) {
        settle();
        return;
    }

    PhotoKitAccess& access = *state.photos->access;
    std::vector<AppleAsset> listing = access.enumerate_assets();
    const std::size_t listed = listing.size();
    if (albums) {
        // Filtering the listing by a set of members, instead of joining the albums' lists, plans a
        // photo once even when it is in several of the chosen albums.
        std::unordered_set<std::string> members;
        for (const auto& album : *albums)
            for (auto& id : access.album_asset_ids(album)) members.insert(std::move(id));
        std::erase_if(listing, [&](const AppleAsset& a) { return !members.contains(a.local_id); });
        scan_log(fmt::format("apple scan {}: {} albums → {} image assets", debug_quoted(catalog), albums->size(),
                             listing.size()));
    }

    auto known = known_photos(state, catalog);

    if (targets) {
        std::erase_if(listing, [&](const AppleAsset& a) { return !targets->contains(a.local_id); });
        // Requested photos that the library no longer lists are recorded as skips, so they do not
        // silently drop out of the run.
        std::unordered_set<std::string> present;
        for (const auto& a : listing) present.insert(a.local_id);
        for (const auto& t : *targets)
            if (!present.contains(t)) record_skip_detail(state, catalog, "ap:" + t, "source_missing", "apple", t, std::nullopt);
    }

    std::vector<AppleAsset> plan = plan_rescan(std::move(listing), known, targets.has_value());

    // Has to follow `plan_rescan`, which sets the marks, and precede the exit for an empty plan,
    // or deletions would go unnoticed whenever no photo is new.
    if (full) retire(state, seq, catalog, listed, known);

    // Recovery takes the plan and returns what is left to do, so the totals and identifiers below
    // are computed from its result.
    AppleRecovery recovery = recover_apple_journal(state, state.data_dir, catalog, std::move(plan));
    plan = std::move(recovery.plan);
    if (plan.empty()) {
        if (recovery.journal) recovery.journal->close();
        settle();
        return;
    }
    const std::uint64_t n = plan.size();

    std::int64_t session_id = 0;
    {
        auto w = state.writer->lock();
        // Without a session the id stays 0 and the scan continues.
        if (auto s = store::open_session(w.conn(), catalog, "apple_scan"))
            session_id = *s;
        else
            durable(fmt::format("apple scan {}: session not opened ({})", debug_quoted(catalog), s.error().to_string()));
    }
    note_server_run_progress(state, 0, n);

    std::vector<std::string> ids;
    ids.reserve(n);
    for (const auto& a : plan) ids.push_back(a.local_id);
    const auto cloud_only = apple_cloud_only(ids);
    const std::optional<std::uint64_t> to_download =
        cloud_only ? std::optional<std::uint64_t>(cloud_only->size()) : std::nullopt;
    with_own_batch(state, seq, [&](BatchState& b) {
        b.total = n;
        b.icloud_to_download = to_download;
    });
    scan_log(fmt::format("apple scan {}: {} photo(s) to ingest, {} to download from iCloud", debug_quoted(catalog), n,
                         to_download ? std::to_string(*to_download) : std::string("?")));
    durable(fmt::format("BATCH STARTED (apple) — {}, {} photo(s) to ingest{}", debug_quoted(catalog), n,
                        full ? "" : " (album-scoped)"));

    AppleRun run;
    run.state = state;
    run.catalog = catalog;
    run.seq = seq;
    run.session_id = session_id;
    run.targets = std::move(targets);
    // A raw pointer: `recovery` owns the journal and lives until this function returns, after the
    // workers have ended.
    run.journal = recovery.journal.get();
    if (state.photos) state.photos->open_journal.with([&](auto& j) { j = recovery.journal; });
    run.cache = std::make_shared<AppleImageCache>(state.photos->access, kRenderTarget);
    run.prefetch_window = apple_scan_prefetch_window();

    const auto meta_started = Clock::now();
    // One bulk read replaces a lookup per photo. If the database cannot be opened, `run.meta`
    // stays empty and the scan goes on.
    if (auto mdb = quillo_core::apple_db::AppleMetaDb::open_for(ids)) run.meta = mdb->bulk(ids);
    scan_log(fmt::format("apple metadata: {}/{} photo(s) trouvées dans la base de la photothèque en {} ms",
                         run.meta.size(), n,
                         std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - meta_started).count()));
    if (known.empty() && !run.meta.empty()) {
        auto w = state.writer->lock();
        quillo_core::stacks::mark_meta_rev(w.conn(), catalog);
    }
    scan_log(fmt::format("apple prefetch window={}", run.prefetch_window));
    run.plan = std::move(plan);

    std::size_t workers = 3;
    {
        // The scope gives the read connection back before the workers start.
        auto r = state.read_pool->lock();
        workers = scan_workers(r.conn());
    }
    // At least one worker and no more than there are photos: 6 for 2 photos becomes 2, and 0
    // becomes 1. The empty plan has already returned, so `n` is at least 1.
    workers = std::min<std::size_t>(std::max<std::size_t>(workers, 1), n);
    if (!run_apple_workers(run, workers)) {
        // Only the reason is recorded here; the run still goes through the normal settlement
        // below, so the queue moves on.
        with_own_batch(state, seq, [](BatchState& b) { b.halted = "worker_start_failed"; });
        durable(fmt::format("apple scan {}: a worker could not start", debug_quoted(catalog)));
    }
    if (recovery.journal) recovery.journal->mark_end();
    if (state.photos)
        state.photos->open_journal.with([&](auto& j) {
            // Cleared only if it is still this run's journal, so that one published since stays in
            // place.
            if (j == recovery.journal) j.reset();
        });

    end_of_batch(state, seq, key, catalog, again);
    data_changed(state);
    scan_log(fmt::format("apple scan {} complete: {}/{} ingested ({} workers)", debug_quoted(catalog),
                         run.processed.load(), n, workers));
    try_dispatch_next(state);
}

void spawn_apple_scan(const SourcesContext& state, std::uint64_t seq, const std::string& catalog,
                      const Albums& albums) {
    // Captures copies, because the references passed in may be gone when the pool runs the task.
    state.blocking->spawn([state, seq, catalog, albums] { run_apple_scan_with(state, seq, catalog, albums, std::nullopt); });
}

void register_apple_scan_runners(const SourcesContext& state) {
    // The runner table lives in the batch slice: the runners keep the rest
    // of the state and take the batch slice from the dispatcher.
    SourcesContext rest = state;
    // Otherwise the runner table would hold, through the captured state, a shared pointer to the
    // slice that contains it, and neither would ever be freed.
    rest.batches.reset();
    register_batch_runner<AppleScan>(state, [rest](const BatchContext& batch, const QueuedWork& work,
                                                   std::uint64_t seq) {
        SourcesContext st = rest;
        st.batches = batch.batches;
        const auto& w = std::get<AppleScan>(work);
        spawn_apple_scan(st, seq, w.source, w.albums);
    });
    register_batch_runner<ReacquireApple>(state, [rest](const BatchContext& batch, const QueuedWork& work,
                                                        std::uint64_t seq) {
        SourcesContext st = rest;
        st.batches = batch.batches;
        const auto& w = std::get<ReacquireApple>(work);
        // Going through a set merges identifiers that were queued twice.
        std::set<std::string> targets(w.asset_ids.begin(), w.asset_ids.end());
        // `mutable` lets the targets be moved out of the closure, which is sound because the task
        // runs once.
        st.blocking->spawn([st, seq, catalog = w.catalog, targets = std::move(targets)]() mutable {
            run_apple_scan_with(st, seq, catalog, std::nullopt, std::move(targets));
        });
    });
}

}  // namespace quillo_tauri::server::apple_photos
