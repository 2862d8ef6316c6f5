/*
 * Carries out one scan of a Lightroom catalog by reading its files directly, from claiming the
 * batch to closing it. The run first lists the photos and resolves the selection, then retires
 * deleted photos, sorts the rest into those to analyse and those whose metadata is refreshed, and
 * lets worker threads go through the first list. Batch state is changed through with_own_batch,
 * which does nothing once another batch holds the slot. After the claim, the ways out go through
 * finish_direct_run, except when the plug-in takes the batch over. The order matters: nothing may
 * be retired before both the listing and the selection were read.
 */
#include "app/lightroom/direct_run.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <set>
#include <thread>
#include <unordered_set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/analysis/batch_halt.h"
#include "app/analysis/identify_session.h"
#include "app/analysis/scan_workers.h"
#include "app/analysis/skip_log.h"
#include "app/batch/batch_resume.h"
#include "app/batch/batch_state.h"
#include "app/batch/dispatch.h"
#include "app/batch/plugin_link.h"
#include "app/images/thumb_cache.h"
#include "app/lightroom/direct_acquire.h"
#include "app/lightroom/lr_scope.h"
#include "app/lightroom/lrcat_metadata.h"
#include "app/runtime/plugin_state.h"
#include "app/runtime/events.h"
#include "app/runtime/gates.h"
#include "app/runtime/periodic.h"
#include "app/runtime/settings_mirrors.h"
#include "app/sources/detector_wait.h"
#include "app/sources/photo_removal.h"
#include "app/sources/retire_unlisted.h"
#include "app/sources/scan_runner.h"
#include "app/sources/source_report.h"
#include "app/sources/sources_context.h"
#include "core/db/duckdb.h"
#include "core/lightroom/audit.h"
#include "core/lightroom/catalog_open.h"
#include "core/lightroom/facts.h"
#include "core/migrations/settings.h"
#include "core/sources/refresh_decision.h"
#include "core/sources/scan_log.h"
#include "core/sources/source_health.h"
#include "core/store/sessions.h"
#include "core/support/applog.h"
#include "core/support/best_effort.h"

namespace quillo_tauri::server {

namespace db = quillo_core::db;
namespace fs = std::filesystem;
namespace lr = quillo_core::lrcat;
using quillo_core::debug_quoted;
using quillo_core::scan_log;
using quillo_core::applog::durable;
using quillo_core::source_health::IoClass;

namespace {

// Also serves as a mark: on return the run clears the progress label only if it still equals this
// text.
constexpr std::string_view kReadingCatalog = "Reading Lightroom catalog…";

// Retirements below this many known photos are never judged by proportion.
constexpr std::uint64_t kPlausibleFloor = 10;
constexpr std::string_view kFailedMessage = "The catalog scan stopped on an error; the photos already stored are kept.";

std::uint64_t unix_now() {
    const auto s =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    return s > 0 ? static_cast<std::uint64_t>(s) : 0;
}

// Why a retirement looks implausible, in the form the scan log shows.
struct ImplausibleRetire {
    std::uint64_t lost = 0;
    std::uint64_t known = 0;
    // The doubled braces print as single ones: MassLoss { lost: 60, known: 100 }.
    std::string debug() const { return fmt::format("MassLoss {{ lost: {}, known: {} }}", lost, known); }
};

std::optional<ImplausibleRetire> mass_loss(std::uint64_t gone, std::uint64_t known) {
    // Half or more counts as a mass loss, worked out in integers. For 5 of 10, 500 >= 500 holds;
    // for 5 of 11, 500 >= 550 does not; 9 of 9 stays below the floor and is not judged.
    if (known >= kPlausibleFloor && gone * 100 >= known * 50) return ImplausibleRetire{gone, known};
    return std::nullopt;
}

// One run, as its steps share it.
struct Run {
    // Both references belong to the caller of run_lrcat_scan, so a Run must not outlive that call.
    const SourcesContext& state;
    const LrcatScanArgs& args;
    std::uint64_t run_id = 0;
    // Names the resume record. It is built from catalog, scope and selection, so the same catalog
    // with another selection has a record of its own.
    std::string key;
    std::string name;  // the catalog as the logs quote it
    // Images stored for this catalog when the run began; it becomes the batch's baseline.
    std::uint64_t known_before = 0;
};

template <class F>
bool with_own_batch(const Run& run, F&& fn) {
    // The sequence test and the change happen in one access to the slice, so no other batch can
    // slip in between. The result tells the caller whether the batch was still its own. Keep fn
    // short: database work is done outside, on values copied out.
    return run.state.batches->batch.with([&](BatchState& b) {
        if (b.seq != run.run_id) return false;
        fn(b);
        return true;
    });
}

// The closing step of every end but the hand-over to the plug-in. With
// `keep_resume` the resume record is left as it is, for a run that did no
// part of its work.
void finish_direct_run(const Run& run, bool keep_resume = false) {
    {
        // The block releases the writer before the steps that follow. A failed checkpoint does not
        // stop the run from closing.
        auto w = run.state.writer->lock();
        quillo_core::best_effort(w->exec("CHECKPOINT"), "lrcat scan: checkpoint");
    }
    run.state.identify->processing_progress.with([](ProcessingProgress& p) {
        p.updated_at = 0;
        p.rerun_active = false;
    });
    // The resume record is settled before the batch says it ended: a quit
    // the moment the end shows would otherwise leave the record open, and
    // the next launch would run the whole batch again.
    std::optional<BatchStatus> settled;
    bool same_key = false;
    with_own_batch(run, [&](const BatchState& b) {
        // Copies the outcome out without changing the batch yet. A cancel request ends as
        // cancelled; all other ends, a halted run included, count as done.
        settled = b.control == BatchControl::cancel ? BatchStatus::cancelled : BatchStatus::done;
        same_key = b.resume_key == run.key;
    });
    // Empty means another batch replaced this one: neither its state nor the resume record is
    // touched.
    if (!settled) return;
    if (same_key && !keep_resume) {
        // A cancelled batch keeps its resume record with its control.
        const BatchControl control = *settled == BatchStatus::cancelled ? BatchControl::cancel : BatchControl::run;
        // A record that cannot be settled is reported in the log, and the batch is still marked as
        // ended below.
        if (auto r = batch_resume::settle(run.state, run.key, *settled, control); !r)
            durable(fmt::format("lrcat scan {}: resume record not settled ({})", run.name, r.error().to_string()));
    }
    // Ownership is tested a second time because the batch could have been replaced while the
    // record was being settled.
    with_own_batch(run, [&](BatchState& b) {
        b.status = *settled;
        // A run halted on an error counts only the photos it did.
        if (*settled == BatchStatus::done && b.total > 0 && b.halted.empty()) b.done = b.total;
        // Cleared so that a cancel or pause meant for this run does not stay set on the ended
        // batch.
        b.control = BatchControl::run;
    });
}

void data_changed(const Run& run) { run.state.events->send(UIEvent{UIEvent::DataChanged{}}); }

std::string_view io_code(IoClass c) {
    switch (c) {
        case IoClass::PermissionDenied: return "source_permission_denied";
        case IoClass::NotFound: return "source_not_found";
        case IoClass::Other: break;
    }
    return "source_io_error";
}

// Why the catalog cannot be read, from the file itself when it can tell.
std::string refusal_reason(const std::string& path, const std::string& sqlite_error) {
    // Looks for the plainest cause first: the file itself, then its folder, and last the error
    // SQLite gave. The opening is just a test, and the descriptor is closed at once.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fmt::format("{}: {}", io_code(IoClass::of(errno)), path);
    ::close(fd);
    const fs::path folder = fs::path(path).parent_path().empty() ? fs::path(".") : fs::path(path).parent_path();
    std::error_code ec;
    // The file opened, so the trouble may lie in its folder. A bare file name has no parent path
    // and is looked for in the current directory.
    fs::directory_iterator it(folder, ec);
    if (ec) return fmt::format("{}: {}", io_code(IoClass::of(ec)), folder.string());
    return fmt::format("source_io_error: {}", sqlite_error);
}

// The run cannot read the catalog at `path`: it ends with the reason and
// retires nothing. A selection that could not be read keeps the batch's
// resume record, so the batch is still owed.
void refuse_run(const Run& run, const std::string& path, const std::string& error, bool keep_resume) {
    const std::string reason = refusal_reason(path, error);
    scan_log(fmt::format("lrcat scan {} REFUSÉ — catalogue illisible ({}) ; rien retiré", run.name, reason));
    // Has to be set before the closing step, which reads it: with a reason present, done keeps its
    // real count instead of being raised to the total.
    with_own_batch(run, [&](BatchState& b) { b.halted = reason; });
    finish_direct_run(run, keep_resume);
}

// The catalog cannot be enumerated: the plug-in takes the batch when it has
// this catalog open, otherwise the run is refused with nothing retired.
void enumeration_failed(const Run& run, const std::string& error) {
    const SourcesContext& state = run.state;
    const LrcatScanArgs& args = run.args;
    std::fprintf(stderr, "[quillo] lrcat scan %s: enumerate failed (%s) — falling back to the plugin path\n",
                 run.name.c_str(), error.c_str());
    // The plug-in is handed the selection's photo ids read from this file: a
    // selection that cannot be read there refuses the run as the listing does.
    std::string why = error;
    bool selection_unread = false;
    std::optional<std::vector<std::string>> ids;
    // Filled when the plug-in is connected with this very catalog and the selection could be
    // resolved. Left empty, it sends the run to the refusal at the end.
    if (lr_catalog_name(state) == args.catalog && lr_is_connected(state)) {
        if (auto resolved = lrcat::resolve_lr_scope_ids(state, args.path, lr::LrSelection{args.selection})) {
            ids = std::move(*resolved);
        } else {
            why = resolved.error().to_string();
            // Makes the refusal keep the resume record; a failed listing alone lets it be settled.
            selection_unread = true;
        }
    }
    if (ids) {
        // The plug-in's batch gets a number of its own. Once it is in place, this run's later
        // calls to with_own_batch no longer match and change nothing.
        const std::uint64_t own = state.batches->batch_seq.fetch_add(1);
        const bool replaced = with_own_batch(run, [&](BatchState& b) {
            // Built from scratch, not edited in place, so that no counter, halt reason or resume
            // key of the direct run carries over.
            BatchState n;
            n.kind = "lr";
            n.name = args.catalog;
            n.scope = args.scope;
            n.selection = args.selection;
            n.started_at = unix_now();
            n.baseline = run.known_before;
            n.seq = own;
            n.status = BatchStatus::running;
            n.control = BatchControl::run;
            b = std::move(n);
        });
        // If another batch took the slot first, nothing is armed or queued, and the function still
        // returns without refusing.
        if (replaced) {
            // The selection must be armed before the action is queued, because the action carries
            // the token and count that this call returns.
            const auto [token, count] = lrcat::arm_lr_scope(state, std::move(*ids));
            {
                // The batch now belongs to the plug-in; a record left under this key would have
                // the direct scan resumed as well.
                auto w = state.writer->lock();
                (void)w->execute("DELETE FROM batch_resume_done WHERE key = ?", db::params(run.key));
                (void)w->execute("DELETE FROM batch_resume WHERE key = ?", db::params(run.key));
            }
            // The plug-in takes the action from its queue at its next poll,
            // as any batch handed to it.
            bridge::push_action(*state.plugin,
                                bridge::PendingAction{bridge::action::AnalyzeCatalog{args.scope, token, count}});
        }
        return;
    }
    refuse_run(run, args.path, why, selection_unread);
}

// Photos deleted from the catalog leave the database, only on a read that
// can be trusted: a live open (not the immutable fallback, which ignores
// what Lightroom Classic has not yet folded into the file), no write-ahead
// log beside the catalog, every id read, and a loss that looks plausible.
void retire_deleted(const Run& run) {
    const SourcesContext& state = run.state;
    const std::string& catalog = run.args.catalog;
    // The catalog's ids, read live and whole; none (said why) otherwise.
    auto trusted_ids = [&]() -> std::optional<lr::PhotoIds> {
        // Opened again just for this check; the connection closes when the lambda returns, before
        // the database work below.
        auto conn = lr::open_catalog(run.args.path);
        if (!conn) return std::nullopt;
        if (!conn->live) {
            scan_log(fmt::format("lrcat scan {}: catalog read without its lock (in use by Lightroom Classic?) — nothing "
                                 "retired",
                                 run.name));
            return std::nullopt;
        }
        std::error_code ec;
        // A failed existence test counts as if the log were there: in doubt nothing is retired.
        if (fs::exists(lr::wal_path_of(run.args.path), ec) || ec) {
            scan_log(fmt::format("lrcat scan {}: a write-ahead log lies beside the catalog — nothing retired", run.name));
            return std::nullopt;
        }
        // The ids are read anew because the earlier listing may have stopped partway, and each
        // photo it missed would look deleted.
        auto ids = lr::all_photo_ids(conn->get());
        if (!ids) {
            scan_log(fmt::format("lrcat scan {}: catalog ids unreadable ({}) — nothing retired", run.name,
                                 ids.error().to_string()));
            return std::nullopt;
        }
        return std::move(*ids);
    }();
    if (!trusted_ids) return;
    const lr::PhotoIds& ids = *trusted_ids;

    std::vector<std::string> known;
    {
        // The writer is held for this query alone and released before retire_unlisted is called.
        auto w = state.writer->lock();
        auto rows = w->query("SELECT lr_id FROM images WHERE catalog = ? AND lr_id IS NOT NULL", db::params(catalog));
        if (!rows) return;
        auto r = rows->for_each([&](const db::Row& row) {
            if (auto s = row.opt_str(0)) known.push_back(std::move(*s));
            return true;
        });
        // A list cut short would give a false share of lost photos, so a read error ends the step
        // with nothing retired.
        if (!r) return;
    }
    std::vector<std::string> gone;
    // The comparison goes by global id, the form in which the images table keeps them.
    for (const auto& id : known)
        if (!ids.ids.contains(id)) gone.push_back(id);
    if (gone.empty()) return;

    RetireVerdict implausible;
    // Losing 60 of 100 known photos sets the text, losing 3 of 100 leaves it empty. Either way the
    // list goes to retire_unlisted, together with this verdict.
    if (auto bad = mass_loss(gone.size(), known.size()))
        implausible = fmt::format("{} photo(s) absent from the catalog but the loss looks implausible ({}), the "
                                  "manual clean-up (/orphans) stays available",
                                  gone.size(), bad->debug());
    if (!retire_unlisted(state, fmt::format("lrcat scan {}", run.name), gone, implausible)) return;
    data_changed(run);
}

struct Scope {
    std::vector<lr::LrcatPhoto> photos;
    // How many photos the scope should hold, by the catalog's own count or the selection's ids, as
    // opposed to how many were listed.
    std::uint64_t total = 0;
    // Photos expected but not listed: 1000 counted and 990 listed give 10. It goes into the source
    // coverage.
    std::uint64_t parse_gap = 0;
};

// The photo ids the selection designates, none for the whole catalog.
quillo_core::Result<std::optional<std::vector<std::string>>> designated_ids(const Run& run) {
    const auto& sel = run.args.selection;
    // True for an empty list as well, since all_of holds when there is nothing to test. So an
    // empty selection and one made of blank entries both mean the whole catalog.
    const bool whole = std::all_of(sel.begin(), sel.end(), [](const std::string& n) {
        return n.find_first_not_of(" \t\r\n\v\f") == std::string::npos;
    });
    // No list and an empty list are different answers: the first takes the whole catalog, the
    // second designates no photo at all.
    if (whole) return std::optional<std::vector<std::string>>{};
    auto ids = TRY(lrcat::resolve_lr_scope_ids(run.state, run.args.path, lr::LrSelection{sel}));
    return std::optional<std::vector<std::string>>{std::move(ids)};
}

Scope resolve_scope(const Run& run, std::vector<lr::LrcatPhoto> enumerated,
                    const std::optional<std::vector<std::string>>& ids) {
    const auto& sel = run.args.selection;
    Scope out;
    if (!ids) {
        // The number listed is the fallback; the catalog's own count replaces it when it can be
        // read, which makes a listing that stopped early show up as a gap. The size has to be
        // taken before the vector is moved.
        out.total = enumerated.size();
        if (auto cat = lr::open_sqlite_immutable(run.args.path))
            if (auto n = lr::count_photos(cat->get()); n && *n >= 0) out.total = static_cast<std::uint64_t>(*n);
        out.photos = std::move(enumerated);
    } else {
        // Being a set, it drops repeated ids, so the total below counts distinct photos.
        const std::unordered_set<std::string> designated(ids->begin(), ids->end());
        for (auto& p : enumerated)
            if (designated.contains(p.id_global)) out.photos.push_back(std::move(p));
        scan_log(fmt::format("lrcat scan {}: sélection de {} élément(s) → {} photo(s) désignée(s), {} retenue(s)",
                             run.name, sel.size(), designated.size(), out.photos.size()));
        if (designated.empty())
            scan_log(fmt::format("lrcat scan {}: la sélection ne désigne aucune photo — rien à analyser", run.name));
        // Designated ids that were not listed stay in the total: 50 designated and 48 found give a
        // gap of 2.
        out.total = designated.size();
    }
    // The catalog may count fewer photos than were listed; the test keeps the unsigned subtraction
    // from wrapping.
    out.parse_gap = out.total > out.photos.size() ? out.total - out.photos.size() : 0;
    return out;
}

std::unordered_map<std::string, StoredSig> stored_signatures(const Run& run) {
    std::unordered_map<std::string, StoredSig> out;
    auto w = run.state.writer->lock();
    auto rows = w->query("SELECT lr_id, develop_sig, preview_digest FROM images WHERE catalog = ?",
                         db::params(run.args.catalog));
    // An empty map makes the plan see no photo as stored: the ordinary run then analyses the scope
    // in full, and a metadata run has nothing to refresh.
    if (!rows) return {};
    auto r = rows->for_each([&](const db::Row& row) {
        // Rows without a Lightroom id cannot be matched and are left out. A null signature or
        // digest stays empty, which the plan tells apart from a missing row.
        if (auto id = row.opt_str(0)) out[*id] = StoredSig{row.opt_str(1), row.opt_str(2)};
        return true;
    });
    if (!r) return {};
    return out;
}

bool setting_flag(const SourcesContext& state, std::string_view key, bool default_on) {
    auto r = state.read_pool->lock();
    return quillo_core::database_migrations::get_setting_flag(r.conn(), key, default_on);
}

void start_workers(DirectWork& work, std::size_t count) {
    ScanThreads threads;
    // The threads refer to work, which lives on the caller's stack and whose counters are read
    // right after this function returns.
    threads.log_name = fmt::format("lrcat scan {}", debug_quoted(work.catalog));
    threads.thread_prefix = "lrcat";
    threads.workers = count;
    // The workers claim the plan in order: there is no lister.
    threads.worker = [&work](std::size_t) { direct_acquire_worker(work); };
    threads.halt = [&work](const std::string& reason) {
        halt_batch_of(work.state, work.run_id, reason, kFailedMessage);
    };
    (void)run_scan_threads(threads);
}

}  // namespace

DirectPlan plan_direct_run(const std::string& scope, const std::vector<lr::LrcatPhoto>& in_scope, bool skip_rejected,
                           std::uint64_t rejected, const lr::PreviewIndex& previews,
                           const std::unordered_map<std::string, StoredSig>& stored) {
    DirectPlan plan;
    // Any other scope name is handled as the ordinary run.
    const bool all = scope == "all", refresh = scope == "refresh", metadata = scope == "metadata";
    for (const lr::LrcatPhoto& p : in_scope) {
        // A rejected photo goes into neither list. The caller must have counted the same photos in
        // rejected, or the unchanged figure below is off.
        if (skip_rejected && p.rejected) continue;
        std::optional<std::string> current;
        // Left empty when the photo has no indexed preview; it then cannot count as changed in the
        // ordinary run.
        if (auto it = previews.find(p.id_local); it != previews.end()) current = it->second.digest;
        const auto row = stored.find(p.id_global);
        const bool has_row = row != stored.end();
        const std::optional<std::string> sig = has_row ? row->second.develop_sig : std::nullopt;
        const std::optional<std::string> digest = has_row ? row->second.preview_digest : std::nullopt;
        // In the ordinary run, a stored signature d:aa11 with the current digest aa11 stays as it
        // is, and with bb22 it is analysed again. A stored photo whose signature lacks the d:
        // prefix, or that has no preview now, is left alone.
        bool analyse = false;
        if (all) {
            analyse = true;
        } else if (refresh) {
            analyse = quillo_core::refresh_decision::direct_needs_analysis(has_row, sig, digest, current);
        } else if (!metadata) {
            // The ordinary run: new photos, and photos this analysis stored
            // whose preview changed since.
            analyse = !has_row || (sig && sig->size() >= 2 && sig->starts_with("d:") && current && *sig != "d:" + *current);
        }
        // A photo lands in one list at most. Under refresh, stored photos that need no analysis
        // have their metadata read again; under metadata this is so for all stored ones, and a
        // photo not yet stored is passed over.
        if (analyse) plan.analyse.push_back(p);
        else if ((metadata || refresh) && has_row) plan.metadata.push_back(p);
    }
    // With 100 photos in scope, 5 rejected and 20 to analyse, 75 are unchanged. Photos due for a
    // metadata refresh are among them.
    const std::uint64_t eligible = in_scope.size() > rejected ? in_scope.size() - rejected : 0;
    plan.unchanged = eligible > plan.analyse.size() ? eligible - plan.analyse.size() : 0;
    return plan;
}

void run_lrcat_scan(const SourcesContext& state, const LrcatScanArgs& args) { run_lrcat_scan(state, args, {}); }

void run_lrcat_scan(const SourcesContext& state, const LrcatScanArgs& args,
                    const std::function<void(const lr::LrcatPhoto&)>& before_photo) {
    // The batch number comes from the caller through args.seq; the batch slot must already carry
    // it, or the claim below fails and the run returns.
    Run run{state, args, args.seq, batch_resume::lrcat_key(args.catalog, args.scope, args.selection),
            debug_quoted(args.catalog)};
    // A metadata run analyses nothing, so it leaves the skip log untouched and does without the
    // audit.
    const bool metadata_scope = args.scope == "metadata";

    // 1. Announce. However the run ends, it no longer says it reads the
    // catalog once it returns.
    struct Unannounce {
        const SourcesContext& state;
        ~Unannounce() {
            state.identify->processing_progress.with([](ProcessingProgress& p) {
                // A label set later by someone else is not this run's to clear, hence the
                // comparison with its own text.
                if (p.label == kReadingCatalog) p.label.reset();
                // Already false when finish_direct_run has closed the run; the lines below serve
                // the returns that do not pass through it, such as the hand-over.
                if (!p.rerun_active) return;
                p.rerun_active = false;
                p.updated_at = 0;
            });
        }
    } unannounce{state};
    state.identify->processing_progress.with([&](ProcessingProgress& p) {
        p.rerun_active = true;
        p.max_index = 0;
        p.total = 0;
        p.label = std::string(kReadingCatalog);
        p.updated_at = unix_now();
    });
    // 2. Known before.
    {
        auto w = state.writer->lock();
        auto n = w->query_i64("SELECT COUNT(*) FROM images WHERE catalog = ?", db::params(args.catalog));
        // Counted before any photo is retired or added, as the baseline needs. A failed query
        // leaves it at 0.
        if (n && *n && **n > 0) run.known_before = static_cast<std::uint64_t>(**n);
    }
    // 5. A batch restored at launch as paused starts paused.
    const bool start_paused = state.batches->paused_on_restore.with([&](std::set<std::string>& keys) {
        // Erasing both asks and uses up the mark, so a later run with the same key does not start
        // paused again.
        return keys.erase(run.key) > 0;
    });
    // 6. The batch state is this run's.
    const bool ours = with_own_batch(run, [&](BatchState& b) {
        // A whole new state replaces the placeholder under the same number, so counters and
        // messages from before do not linger.
        BatchState n;
        n.kind = "lrcat";
        n.name = args.catalog;
        n.source_path = args.path;
        n.scope = args.scope;
        n.selection = args.selection;
        n.resume_key = run.key;
        n.started_at = unix_now();
        n.baseline = run.known_before;
        n.seq = run.run_id;
        // A paused start still lets the catalog be read and planned; the workers then wait at
        // their checkpoint before claiming a photo.
        n.control = start_paused ? BatchControl::pause : BatchControl::run;
        n.status = start_paused ? BatchStatus::paused : BatchStatus::running;
        b = std::move(n);
    });
    // The slot already belongs to another batch, so the run leaves before it reads the catalog or
    // changes the database.
    if (!ours) return;

    // 7. Enumerate.
    std::vector<lr::LrcatPhoto> enumerated;
    {
        // The block closes this connection once the listing is done, before retire_deleted opens
        // one of its own.
        auto conn = lr::open_catalog(args.path);
        if (!conn) return enumeration_failed(run, conn.error().to_string());
        auto listing = lr::enumerate_photos(conn->get());
        if (!listing) return enumeration_failed(run, listing.error().to_string());
        // An incomplete listing does not end the run: the photos that were read go on, and the
        // shortfall appears in the coverage when the catalog can be counted.
        if (!listing->complete())
            scan_log(fmt::format("lrcat scan {}: catalog listing stopped after {} photo(s) ({})", run.name,
                                 listing->photos.size(), *listing->stopped));
        enumerated = std::move(listing->photos);
    }
    // The selection is read before anything is retired: a catalog whose
    // selection cannot be read refuses the run with nothing changed.
    auto designated = designated_ids(run);
    if (!designated) return refuse_run(run, args.path, designated.error().to_string(), true);
    // 8. Photos deleted from the catalog.
    retire_deleted(run);
    // 9. The scope.
    Scope scope = resolve_scope(run, std::move(enumerated), *designated);
    // 10. The skip log of the last run goes.
    if (!metadata_scope) clear_source_skips(state, args.catalog);
    // 11. The preview index.
    const fs::path companion = lr::lrdata_dir(args.path).value_or(fs::path(args.path).replace_extension("lrdata"));
    // Stays empty when previews.db cannot be opened or read. Photos then have no entry, their
    // master file is the one source left, and no stored photo looks changed to the ordinary run.
    lr::PreviewIndex previews;
    if (auto pdb = lr::open_sqlite_immutable(companion / "previews.db"))
        if (auto idx = lr::preview_index(pdb->get())) previews = std::move(*idx);
    // 12-13. The audit and the edited photos.
    std::unordered_set<std::int64_t> edited;
    {
        // One connection serves the audit and the edited ids. If it does not open, the audit is
        // all zeros and no photo counts as edited, so their masters may be used.
        auto cat = lr::open_sqlite_immutable(args.path);
        if (!metadata_scope) {
            // The audit feeds the log line below and nothing else; the plan does not depend on it.
            const lr::CatalogAudit a =
                cat ? lr::audit_catalog(cat->get(), companion, scope.photos, previews) : lr::CatalogAudit{};
            scan_log(fmt::format("[audit] catalog={} photos={} | preview(no-LR)={} original-decode={} rootpixels={} "
                                 "skip={} | edited={} unedited={} | orphan-previews={} — direct mode regenerates 0 LR "
                                 "previews",
                                 run.name, a.photos, a.preview, a.original_decode, a.root_pixels, a.skip, a.edited,
                                 a.unedited, a.orphan_previews));
        }
        if (cat) edited = lr::edited_image_ids(cat->get());
    }
    // 14. Rejected photos.
    const bool skip_rejected = setting_flag(state, "skip_rejected", false);
    // Stays 0 when rejected photos are not skipped, which is what plan_direct_run expects in that
    // case.
    std::uint64_t rejected = 0;
    if (skip_rejected) {
        for (const auto& p : scope.photos) {
            if (!p.rejected) continue;
            ++rejected;
            if (!metadata_scope)
                record_skip_detail(state, args.catalog, p.id_global, "rejected", "lrcat", p.path.value_or(p.id_global),
                                   std::nullopt);
        }
    }
    // 15-16. Plan.
    DirectPlan plan = plan_direct_run(args.scope, scope.photos, skip_rejected, rejected, previews,
                                      stored_signatures(run));
    // 17. Metadata.
    if (!plan.metadata.empty()) {
        // Metadata goes first and carries the run number. If it did not finish, the analysis is
        // not started; the views are still told, since part of the rows may have been written.
        const bool finished =
            refresh_lrcat_metadata(state, {args.catalog, args.path, run.run_id, metadata_scope}, plan.metadata);
        if (!finished) {
            finish_direct_run(run);
            data_changed(run);
            return;
        }
    }
    // 18. Summary.
    scan_log(fmt::format("lrcat scan {} scope={}: {} photos in catalog, {} previews indexed, {} to analyze{}", run.name,
                         args.scope, scope.photos.size(), previews.size(), plan.analyse.size(),
                         rejected > 0 ? fmt::format(" ({} rejected skipped)", rejected) : std::string()));
    // 19. Nothing to analyse.
    if (plan.analyse.empty()) {
        // The last figure counts photos left undone, and here there are none. This way out opens
        // neither a session nor a resume record.
        source::upsert_source_coverage(state, args.catalog, static_cast<std::int64_t>(scope.total),
                                       static_cast<std::int64_t>(rejected), static_cast<std::int64_t>(plan.unchanged),
                                       static_cast<std::int64_t>(scope.parse_gap), 0);
        finish_direct_run(run);
        data_changed(run);
        return;
    }
    // A run started right after launch would otherwise meet a detector
    // still loading, and its photos would be turned away one by one.
    if (!wait_for_detector(state, run.run_id)) {
        // The wait stands after the empty-plan return, so a run that just refreshes metadata does
        // not depend on the detector.
        finish_direct_run(run);
        return;
    }
    // 20. Resume.
    const std::uint64_t to_analyse = plan.analyse.size();
    // What this attempt still has to do, while to_analyse keeps the size of the full plan. With
    // 100 planned and 40 done earlier, 60 remain and already is 40, so progress goes on from 40 of
    // 100.
    std::vector<lr::LrcatPhoto> remaining;
    std::uint64_t already = 0;
    {
        nlohmann::ordered_json work;
        work["name"] = args.catalog;
        work["scope"] = args.scope;
        work["selection"] = {{"nodes", args.selection}};
        const std::string model = batch_resume::model_key(state);
        // Holds the start of the request and whether an earlier attempt is being resumed. Declared
        // outside the block so that the writer is released before the result is used.
        quillo_core::Result<std::pair<std::int64_t, bool>> since = std::pair<std::int64_t, bool>{0, false};
        {
            auto w = state.writer->lock();
            // The description is built as an ordered object, and the trip through text turns it
            // into the plain json type passed here.
            since = batch_resume::begin_since(w.conn(), run.key, "lrcat", nlohmann::json::parse(work.dump()), model,
                                              static_cast<std::int64_t>(unix_now()));
        }
        // Without a record the run still goes ahead with the whole plan; it merely cannot be
        // resumed from one.
        if (!since) durable(fmt::format("lrcat scan {}: resume record not opened ({})", run.name,
                                        since.error().to_string()));
        bool paused = false;
        // The pause may come from the restored start or from a request made during the listing. It
        // is noted at this point because the record has been opened just above.
        with_own_batch(run, [&](BatchState& b) { paused = b.control == BatchControl::pause; });
        if (paused) (void)batch_resume::note_control(state);
        if (since && since->second) {
            std::set<std::string> analysed;
            {
                auto w = state.writer->lock();
                analysed = batch_resume::analysed_since(w.conn(), args.catalog, since->first);
            }
            // Moves photos out of the plan, whose list must not be read after this. The order is
            // kept, and the workers claim by index in that order.
            for (auto& p : plan.analyse)
                if (!analysed.contains(p.id_global)) remaining.push_back(std::move(p));
            already = to_analyse - remaining.size();
            durable(fmt::format("lrcat scan {}: resumed — {}/{} already analysed since the request started", run.name,
                                already, to_analyse));
        } else {
            remaining = std::move(plan.analyse);
        }
    }
    // 21. Camera makers.
    std::unordered_map<std::int64_t, std::string> makers;
    if (auto cat = lr::open_sqlite_immutable(args.path)) {
        // Makers are looked up just for the photos still to do, not for the whole scope.
        std::vector<std::int64_t> locals;
        for (const auto& p : remaining) locals.push_back(p.id_local);
        if (auto m = lr::read_camera_makes(cat->get(), locals))
            makers = std::move(*m);
        else  // the photos are stored without a maker; a metadata refresh reads it again
            durable(fmt::format("lrcat scan {}: camera makers not read ({})", run.name, m.error().to_string()));
    }
    // 22. The run's session, its id from the insert itself.
    std::int64_t session_id = 0;
    {
        auto w = state.writer->lock();
        // If the insert fails the id stays 0, and the analysis goes on with that value.
        if (auto id = quillo_core::store::open_session(w.conn(), args.catalog, "lr_direct"))
            session_id = *id;
        else
            durable(fmt::format("lrcat scan {}: session not created ({})", run.name, id.error().to_string()));
    }
    // 23. Progress.
    state.identify->processing_progress.with([&](ProcessingProgress& p) {
        // Progress starts at the photos done earlier, and the reading label goes, since from here
        // on the photos themselves are being counted.
        p.max_index = already;
        p.total = to_analyse;
        p.label.reset();
        p.updated_at = unix_now();
    });
    with_own_batch(run, [&](BatchState& b) {
        b.total = to_analyse;
        b.done = already;
        b.resumed_from = already;
    });
    // 24. Workers.
    std::size_t workers = 1;
    {
        auto r = state.read_pool->lock();
        workers = scan_workers(r.conn());
    }
    // No more threads than photos. When an earlier attempt had already done them all this is 0: no
    // thread starts, yet the coverage and the closing step still run.
    workers = std::min(workers, remaining.size());
    const bool diag = state.mirrors && state.mirrors->diag_dump.get();
    // The dump folder sits beside the thumbnails: data/thumbs gives data/analysis_diag. A bare
    // thumbs has no parent, so the folder goes inside it.
    const fs::path diag_dir = state.thumbnails_dir.parent_path().empty()
                                  ? state.thumbnails_dir / "analysis_diag"
                                  : state.thumbnails_dir.parent_path() / "analysis_diag";
    if (diag) scan_log(fmt::format("analysis DIAG dump ON → {}", diag_dir.string()));
    // The values follow the order in which DirectWork declares its fields, so a field added in the
    // middle of that type shifts them. Several members are references to locals of this function;
    // those must stay unchanged and in scope until the workers are done.
    DirectWork work{state, run.run_id, remaining, previews, companion, edited, makers, args.catalog, session_id,
                    setting_flag(state, "skip_small_images", true), diag, diag_dir, to_analyse};
    // Set before the threads start, as they publish their counts on top of it.
    work.processed = already;
    work.before_photo = before_photo;
    if (workers > 0) start_workers(work, workers);

    // 25. End.
    const std::uint64_t processed = work.processed.load();
    const std::uint64_t skipped = work.skipped.load();
    // Written before the batch is shown as ended. The last figure is above zero when the run was
    // stopped early: 100 to analyse and 73 processed leave 27.
    source::upsert_source_coverage(state, args.catalog, static_cast<std::int64_t>(scope.total),
                                   static_cast<std::int64_t>(rejected), static_cast<std::int64_t>(plan.unchanged),
                                   static_cast<std::int64_t>(scope.parse_gap),
                                   static_cast<std::int64_t>(to_analyse > processed ? to_analyse - processed : 0));
    finish_direct_run(run);
    data_changed(run);
    // Processed includes the photos of an earlier attempt, so a resumed run reports the whole
    // request and not just its own share.
    scan_log(fmt::format("lrcat scan {} complete: {}/{} analyzed, {} skipped (no preview/original), {} master reads ({} "
                         "workers)",
                         run.name, processed > skipped ? processed - skipped : 0, to_analyse, skipped,
                         work.master_reads.load(), workers));
}

void register_lrcat_scan_runner(const SourcesContext& state) {
    // The hook lives in the batch slice; it must not hold that slice itself.
    SourcesContext rest = state;
    rest.batches.reset();
    // Starts from the hooks already registered and replaces one of them, so that the others stay
    // in force.
    auto hooks = state.batches->runners.with([](const RunnerTable& t) { return t.lr; });
    // The context is captured by value, so the hook does not depend on the caller's copy staying
    // alive.
    hooks.run_lrcat_scan = [rest](const BatchContext& batch, const LrcatScanArgs& args) {
        // Each call works on its own copy, into which the batch slice is put back from the context
        // it was called with; run_lrcat_scan uses that slice from its first steps.
        SourcesContext st = rest;
        st.batches = batch.batches;
        run_lrcat_scan(st, args);
    };
    register_lr_catalog_hooks(state, std::move(hooks));
}

}  // namespace quillo_tauri::server
