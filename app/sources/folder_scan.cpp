#include "app/sources/folder_scan.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "app/batch/dispatch.h"
#include "app/batch/plugin_link.h"
#include "core/db/gate.h"
#include "app/runtime/events.h"
#include "app/images/thumb_cache.h"
#include "app/analysis/file_ingest.h"
#include "app/sources/detector_wait.h"
#include "app/sources/folder_ingest.h"
#include "app/analysis/identify_session.h"
#include "app/sources/refresh_known.h"
#include "app/analysis/scan_workers.h"
#include "app/analysis/ingest_types.h"
#include "app/analysis/skip_log.h"
#include "app/models/detector_slot.h"
#include "app/sources/photo_removal.h"
#include "app/sources/retire_unlisted.h"
#include "app/sources/source_exclusions/source_exclusions.h"
#include "app/sources/sources_context.h"
#include "app/runtime/gates.h"
#include "core/support/applog.h"
#include "core/migrations/settings.h"
#include "core/db/duckdb.h"
#include "core/sources/local_scope.h"
#include "core/sources/scan_log.h"
#include "core/sources/source_health.h"
#include "core/sources/source_scan/walk.h"
#include "core/store/images.h"
#include "core/stacks/stacks.h"
#include "core/store/sessions.h"
#include "core/support/best_effort.h"

namespace quillo_tauri::server {

namespace db = quillo_core::db;
namespace fs = std::filesystem;
namespace scan = quillo_core::source_scan;
namespace store = quillo_core::store;
namespace local_scope = quillo_core::local_scope;
using quillo_core::debug_quoted;
using quillo_core::Result;
using quillo_core::scan_log;
using quillo_core::applog::durable;
using quillo_core::source_health::IoClass;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::string_view kKnownSql =
    "SELECT lr_id, COALESCE(lr_path,''), COALESCE(file_mtime,0), COALESCE(file_size,0), COALESCE(file_ino,0), "
    "sidecar_sig, dop_sig, COALESCE(dxo_pending, FALSE) FROM images WHERE catalog = ?";

// Retirements below this many known photos are never judged by proportion.
constexpr std::uint64_t kPlausibleFloor = 10;

std::uint64_t ms_since(Clock::time_point t) {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count());
}

Result<std::vector<scan::KnownFile>> read_known(db::Connection& conn, std::string_view catalog,
                                                std::string_view extra_condition = {}) {
    std::string sql(kKnownSql);
    sql += extra_condition;
    auto rows = TRY(conn.query(sql, db::params(catalog)));
    std::vector<scan::KnownFile> out;
    TRY(rows.for_each([&](const db::Row& r) {
        out.push_back(scan::known_file_of(r));
        return true;
    }));
    return out;
}

// --- refusals and the end -------------------------------------------------------

std::string_view io_code(IoClass c) {
    switch (c) {
        case IoClass::PermissionDenied: return "source_permission_denied";
        case IoClass::NotFound: return "source_not_found";
        case IoClass::Other: break;
    }
    return "source_io_error";
}

// Applies nothing and holds the queue on this batch until the user acts:
// the batch is paused with the reason as its halt text.
void refuse(const SourcesContext& state, std::uint64_t seq, const std::string& reason, const std::string& log_line) {
    scan_log(log_line);
    state.batches->batch.with([&](BatchState& b) {
        if (b.seq != seq) return;
        b.control = BatchControl::pause;
        b.status = BatchStatus::paused;
        b.halted = reason;
    });
    set_server_run_active(state, false);
    state.events->send(UIEvent{UIEvent::DataChanged{}});
}

// Checkpoint, progress cleared, the batch settled (done or cancelled) while
// it is still this scan's, data-changed, and the next batch dispatched.
// A scan whose batch was replaced touches neither the new batch's status
// and progress nor the queue.
void end_scan(const SourcesContext& state, std::uint64_t seq) {
    const bool current = state.batches->batch.with([&](BatchState& b) {
        if (b.seq != seq) return false;
        if (b.control != BatchControl::cancel && b.total > 0) b.done = b.total;
        return true;
    });
    if (current) end_runner_batch(state, seq);
}

bool cancelled_or_stale(const SourcesContext& state, std::uint64_t seq) {
    return state.batches->batch.with(
        [&](const BatchState& b) { return b.seq != seq || b.control == BatchControl::cancel; });
}

void set_batch_counts(const SourcesContext& state, std::uint64_t seq, std::optional<std::uint64_t> total,
                      std::uint64_t done) {
    state.batches->batch.with([&](BatchState& b) {
        if (b.seq != seq) return;
        if (total) b.total = *total;
        b.done = done;
    });
}

void set_progress(const SourcesContext& state, std::uint64_t index, std::uint64_t total,
                  std::optional<std::string> label) {
    const std::uint64_t now = unix_secs_now();
    state.identify->processing_progress.with([&](ProcessingProgress& p) {
        p.rerun_active = true;
        p.max_index = index;
        p.total = total;
        p.label = std::move(label);
        p.updated_at = now;
    });
}

// --- plausibility ---------------------------------------------------------------

// Why planned retirements look implausible.
struct ImplausibleRetire {
    enum class Kind { SourceVanished, MassLoss, SourceReplaced } kind;
    std::uint64_t lost = 0;
    std::uint64_t known = 0;

    std::string text() const {
        switch (kind) {
            case Kind::SourceVanished: return fmt::format("source_vanished: {}", known);
            case Kind::MassLoss: return fmt::format("source_mass_loss: {}/{}", lost, known);
            case Kind::SourceReplaced: return fmt::format("source_replaced: {}/{}", lost, known);
        }
        return {};
    }
};

// `known` photos were held, `held` of them sit under unreadable paths.
// Beyond the proportion of photos lost (new files counting as matched), a
// folder where fewer than one known photo in ten is found while new files
// appeared is another disk or card mounted at the same path: its photos are
// held back for the user rather than retired and re-ingested under new ids.
std::optional<ImplausibleRetire> check_retirements(const std::vector<scan::KnownFile>& known, std::uint64_t held,
                                                   bool walk_empty, const scan::ScanPlan& plan) {
    const std::uint64_t base = known.size() > held ? known.size() - held : 0;
    if (base == 0 || plan.retire.empty()) return std::nullopt;
    if (walk_empty) return ImplausibleRetire{ImplausibleRetire::Kind::SourceVanished, 0, base};
    if (base < kPlausibleFloor) return std::nullopt;
    const std::uint64_t found = plan.moves.size() + plan.refresh.size() + plan.unchanged;
    const std::uint64_t matched = plan.ingest.size() + found;
    const std::uint64_t lost = base > matched ? base - matched : 0;
    if (lost * 100 >= base * 50) return ImplausibleRetire{ImplausibleRetire::Kind::MassLoss, lost, base};
    if (plan.ingest.empty()) return std::nullopt;
    // A full re-read ingests known photos again under their own ids: those
    // were recognised too.
    std::uint64_t recognised = found;
    std::unordered_set<std::string_view> ids;
    for (const auto& k : known) ids.insert(k.lr_id);
    for (const auto& i : plan.ingest) recognised += ids.contains(i.lr_id) ? 1 : 0;
    if (recognised * 10 < base)
        return ImplausibleRetire{ImplausibleRetire::Kind::SourceReplaced, base - std::min(base, recognised), base};
    return std::nullopt;
}

// --- applying the plan ------------------------------------------------------------

void apply_moves(const SourcesContext& state, const std::string& source, const scan::ScanPlan& plan) {
    if (plan.moves.empty() && plan.ino_backfill.empty()) return;
    std::size_t failed = 0;
    if (!plan.moves.empty()) {
        auto w = state.writer->lock();
        for (const auto& m : plan.moves) {
            auto r = store::move_image_file(*w, m.lr_id, {m.path, m.rel_dir, m.mtime, m.size, m.ino});
            if (!r) ++failed;
        }
    }
    if (!plan.ino_backfill.empty()) {
        auto w = state.writer->lock();
        for (const auto& [lr_id, ino] : plan.ino_backfill) {
            auto r = store::adopt_file_ino(*w, lr_id, ino);
            if (!r) ++failed;
        }
    }
    if (failed) durable(fmt::format("source scan {}: {} move/inode update(s) failed", debug_quoted(source), failed));
}

// The plan's retirements were judged plausible before it was applied (an
// implausible plan is refused whole).
void retire(const SourcesContext& state, const std::string& source, const std::vector<std::string>& lr_ids) {
    (void)retire_unlisted(state, fmt::format("source scan {}", debug_quoted(source)), lr_ids, std::nullopt);
}

// Step of the re-read of known photos; none when the batch was cancelled.
struct RefreshCounts {
    std::uint64_t reread = 0;
    std::uint64_t reanalysed = 0;
};

RefreshCounts refresh_known(const SourcesContext& state, std::uint64_t seq, const std::vector<scan::RefreshItem>& items,
                            std::uint64_t total) {
    RefreshCounts c;
    if (items.empty()) return c;
    set_batch_counts(state, seq, total, 0);
    for (std::size_t i = 0; i < items.size(); ++i) {
        // Only a cancel stops this loop; a pause request waits for the workers.
        if (cancelled_or_stale(state, seq)) break;
        set_progress(state, i, total, items[i].path);
        const std::optional<bool> outcome = refresh_known_photo_with(state, items[i], false);
        if (outcome) ++c.reread;
        if (outcome.value_or(false)) ++c.reanalysed;
        set_batch_counts(state, seq, std::nullopt, i + 1);
    }
    return c;
}

Result<std::int64_t> insert_scan_session(const SourcesContext& state, std::string_view source) {
    auto w = state.writer->lock();
    return store::open_session(*w, source, "folder_scan");
}

// Reconciles the exclusions under the removal gate and the writer lock;
// with `read_dirs`, also reads the excluded folders there.
Result<std::vector<std::string>> reconcile_and_read(const SourcesContext& state, const std::string& source,
                                                    bool read_dirs, std::string_view failure_template) {
    auto gate = state.gates->removal_gate.write();
    auto w = state.writer->lock();
    if (auto r = source_exclusions::reconcile(w.conn(), *state.journal_writes, source); !r)
        durable(fmt::format(fmt::runtime(failure_template), debug_quoted(source), r.error().to_string()));
    if (!read_dirs) return std::vector<std::string>{};
    return source_exclusions::excluded_dirs(w.conn(), source);
}

}  // namespace

// --- public ---------------------------------------------------------------------

Result<std::unordered_map<std::string, scan::KnownFile>> independent_rows_by_path(db::Connection& conn) {
    auto rows = TRY(read_known(conn, kIndependentCatalog, " AND lr_path IS NOT NULL AND lr_path <> ''"));
    std::unordered_map<std::string, scan::KnownFile> out;
    out.reserve(rows.size());
    for (auto& k : rows) {
        std::string path = k.path;
        out.emplace(std::move(path), std::move(k));
    }
    return out;
}

void upsert_folder_scan_summary(const SourcesContext& state, std::string_view source, const FolderScanSummary& s) {
    auto w = state.writer->lock();
    auto r = w->execute(
        "INSERT INTO folder_scan_summary (catalog, ingested, moved, retired, unchanged, photos, walk_ms, diff_ms, "
        "ingest_ms, scanned_at) VALUES (?,?,?,?,?,?,?,?,?,?) ON CONFLICT (catalog) DO UPDATE SET "
        "ingested=excluded.ingested, moved=excluded.moved, retired=excluded.retired, unchanged=excluded.unchanged, "
        "photos=excluded.photos, walk_ms=excluded.walk_ms, diff_ms=excluded.diff_ms, ingest_ms=excluded.ingest_ms, "
        "scanned_at=excluded.scanned_at",
        db::params(source, s.ingested, s.moved, s.retired, s.unchanged, s.photos, s.walk_ms, s.diff_ms, s.ingest_ms,
                   unix_secs_now()));
    if (!r) durable(fmt::format("source scan {}: summary not stored ({})", debug_quoted(source), r.error().to_string()));
}

void set_folder_scan_updated(const SourcesContext& state, std::string_view source, std::uint64_t updated) {
    auto w = state.writer->lock();
    auto r = w->execute("UPDATE folder_scan_summary SET updated = ? WHERE catalog = ?", db::params(updated, source));
    if (!r) durable(fmt::format("source scan {}: summary not stored ({})", debug_quoted(source), r.error().to_string()));
}

void register_folder_scan_runner(const SourcesContext& state) {
    // The runner table lives in the batch slice, so the runner must not hold
    // that slice itself (each would keep the other alive): it keeps the rest
    // of the state and takes the batch slice from the dispatcher at each call.
    SourcesContext rest = state;
    rest.batches.reset();
    register_batch_runner<FolderScan>(
        state, [rest](const BatchContext& batch, const QueuedWork& work, std::uint64_t seq) {
            SourcesContext st = rest;
            st.batches = batch.batches;
            const auto& f = std::get<FolderScan>(work);
            run_source_scan(st, seq, f.source, f.root, f.full, f.selection);
        });
}

std::uint64_t queue_folder_scan(const SourcesContext& state, std::string source, std::string root, bool full,
                                std::vector<std::string> selection, std::optional<BatchChain> chain) {
    std::string label = source;
    const std::uint64_t id = enqueue_batch_in_chain(
        state, "folder", std::move(label), FolderScan{full, std::move(source), std::move(root), std::move(selection)},
        std::move(chain));
    try_dispatch_next(state);
    return id;
}

namespace {

// One attempt of a scan, as its steps share it.
struct ScanAttempt {
    const SourcesContext& state;
    std::uint64_t seq;  // the batch the attempt runs under
    const std::string& source;
    std::string name;  // the source's name as the logs quote it
};

// Why a scan is held for the user, and its line in the scan log.
struct Refusal {
    std::string reason;
    std::string log_line;
};

// Holds the scan for the user (nothing applied, the batch paused with the
// reason); the seq of the refused batch, for the caller to return.
std::uint64_t hold_for_user(const ScanAttempt& attempt, const Refusal& refusal) {
    refuse(attempt.state, attempt.seq, refusal.reason, refusal.log_line);
    return attempt.seq;
}

// --- start ----------------------------------------------------------------------

// The batch the attempt runs under: a fresh status under a new id, progress
// active, once the detector has loaded; none when the batch was cancelled
// or replaced meanwhile (it is settled then, so the queue moves on).
std::optional<std::uint64_t> begin_scan(const SourcesContext& state, std::uint64_t dispatched_seq,
                                        const std::string& source, const std::string& root,
                                        const std::vector<std::string>& selection) {
    // 1. The skip records of the last scan go.
    clear_source_skips(state, source);

    // 2-3. A fresh batch status under a new id; progress active.
    RunnerBatch init;
    init.kind = "folder";
    init.source_path = root;
    init.selection = selection;
    const auto fresh = begin_runner_batch(state, dispatched_seq, init);
    if (!fresh) {
        // Cancelled before it began: settle it so the queue moves on.
        if (batch_is_current(state, dispatched_seq)) end_runner_batch(state, dispatched_seq);
        return std::nullopt;
    }
    const std::uint64_t seq = *fresh;
    set_progress(state, 0, 0, std::nullopt);

    // A scan queued right after launch would otherwise store its photos
    // without boxes, and an unchanged file is never analysed again.
    if (!wait_for_detector(state, seq)) {
        end_scan(state, seq);
        return std::nullopt;
    }
    return seq;
}

// --- refusal --------------------------------------------------------------------

// What the scan must know before it walks.
struct ScanInputs {
    std::vector<std::string> excluded;     // excluded folders
    std::vector<scan::KnownFile> known;    // the photos already held
};

// The checks before the walk. Each failure refuses the scan: planning
// without the exclusions or the known photos, or against a source that
// cannot be read, would retire or re-ingest photos on weak evidence.
std::expected<ScanInputs, Refusal> read_scan_inputs(const ScanAttempt& attempt, const std::string& root) {
    const SourcesContext& state = attempt.state;
    const std::string& source = attempt.source;
    const std::string& name = attempt.name;

    // 4. Exclusions reconciled, then read; an unreadable list refuses.
    auto excluded = reconcile_and_read(state, source, true, "source scan {}: exclusions not reconciled ({})");
    if (!excluded)
        return std::unexpected(Refusal{
            fmt::format("exclusions_unreadable: {}", excluded.error().to_string()),
            fmt::format("source scan {} REFUSÉ — exclusions illisibles ({})", name, excluded.error().to_string())});

    // 5. The photos already held. A failed read refuses: planning against an
    // empty list would ingest the whole folder again under new ids.
    Result<std::vector<scan::KnownFile>> known_read = std::vector<scan::KnownFile>{};
    {
        auto w = state.writer->lock();
        known_read = read_known(w.conn(), source);
    }
    if (!known_read)
        return std::unexpected(Refusal{fmt::format("known_photos_unreadable: {}", known_read.error().to_string()),
                                       fmt::format("source scan {} REFUSÉ — photos connues illisibles ({})", name,
                                                   known_read.error().to_string())});
    std::vector<scan::KnownFile> known = std::move(*known_read);
    if (known.empty()) {
        auto w = state.writer->lock();
        quillo_core::stacks::mark_meta_rev(w.conn(), source);
    }

    // 6. Probe with the known photo nearest the root.
    std::optional<fs::path> sample;
    {
        std::size_t best = SIZE_MAX;
        for (const auto& k : known) {
            if (k.path.empty()) continue;
            const fs::path p(k.path);
            const auto depth = static_cast<std::size_t>(std::distance(p.begin(), p.end()));
            if (depth < best) {
                best = depth;
                sample = p;
            }
        }
    }
    if (auto failure = quillo_core::source_health::probe_source(root, sample)) {
        const std::string reason = fmt::format("{}: {}", io_code(failure->io_class), failure->message);
        return std::unexpected(Refusal{
            reason,
            fmt::format("source scan {} REFUSÉ — source inutilisable ({}) ; {} photos connues auraient été retirées",
                        name, reason, known.size())});
    }
    return ScanInputs{std::move(*excluded), std::move(known)};
}

// --- plan -----------------------------------------------------------------------

// The folder as walked and the plan against the known photos.
struct PlannedScan {
    std::vector<scan::ScannedFile> files;  // on disk, one per RAW+JPEG pair when pairs are collapsed
    scan::Fallbacks fallbacks;
    scan::ScanPlan plan;
    std::size_t held = 0;  // retirements held back under paths the walk could not read
    bool walk_empty = false;
    std::uint64_t walk_ms = 0;
    std::uint64_t diff_ms = 0;
};

// Walks the folder and plans against the known photos. A root that becomes
// unreadable during the walk refuses: its files would all look gone.
std::expected<PlannedScan, Refusal> walk_and_plan(const ScanAttempt& attempt, const std::string& root, bool full,
                                                  const ScanInputs& inputs) {
    const SourcesContext& state = attempt.state;
    const std::string& name = attempt.name;
    const std::vector<scan::KnownFile>& known = inputs.known;
    PlannedScan out;

    // 7. Walk.
    const auto walk_start = Clock::now();
    scan::WalkProgress progress = [&](const std::string& label, std::uint64_t at) {
        state.identify->processing_progress.with([&](ProcessingProgress& p) {
            p.label = label;
            p.updated_at = at;
        });
    };
    scan::WalkOutcome walk = scan::walk_source_checked(root, inputs.excluded, progress);
    if (const scan::UnreadablePath* bad = walk.root_error()) {
        const std::string reason =
            fmt::format("{}: {}", io_code(bad->kind.value_or(IoClass::Other)), bad->message);
        return std::unexpected(Refusal{
            reason, fmt::format("source scan {} REFUSÉ — racine illisible pendant le parcours ({})", name, reason)});
    }
    // What the walk left out on purpose (links it does not follow,
    // FIFOs, devices) shows in the source's skip report with its reason.
    for (const scan::SkippedPath& s : walk.skipped)
        record_skip_detail(state, attempt.source, "", s.reason, kSourceSkipLabel, s.path, std::nullopt);
    if (!walk.skipped.empty())
        scan_log(fmt::format("source scan {}: {} entr{} skipped by the walk (first: {} {})", name,
                             walk.skipped.size(), walk.skipped.size() == 1 ? "y" : "ies",
                             walk.skipped.front().reason, walk.skipped.front().path));
    out.walk_empty = walk.files.empty();
    const std::size_t walked = walk.files.size();

    // 9. One photo per RAW+JPEG pair.
    bool pair = true;
    {
        auto w = state.writer->lock();
        pair = quillo_core::database_migrations::get_setting(w.conn(), "folder_pair_raw_jpeg", "1") == "1";
    }
    if (pair) {
        scan::CollapsedWalk collapsed = scan::collapse_raw_jpeg_pairs(known, std::move(walk.files));
        if (collapsed.files.size() < walked)
            scan_log(fmt::format("source scan {}: {} RAW+JPEG pair file(s) set aside — one photo per pair ({} JPEG "
                                 "fallback(s))",
                                 name, walked - collapsed.files.size(), collapsed.fallbacks.size()));
        out.files = std::move(collapsed.files);
        out.fallbacks = std::move(collapsed.fallbacks);
    } else {
        out.files = std::move(walk.files);
    }
    out.walk_ms = ms_since(walk_start);

    // 10. Plan; nothing is retired under a path the walk could not read.
    const auto plan_start = Clock::now();
    out.plan = full ? scan::plan_rescan_full(known, out.files) : scan::plan_scan(known, out.files);
    out.held = scan::hold_unreadable_retires(out.plan, known, walk.unreadable);
    if (!walk.unreadable.empty())
        scan_log(fmt::format("source scan {}: {} path(s) unreadable during the walk (first: {}) — {} retirement(s) "
                             "held back",
                             name, walk.unreadable.size(), walk.unreadable.front().message, out.held));
    out.diff_ms = ms_since(plan_start);

    // 11. The plan in one line before anything is applied, so a scan that
    // stops later still shows what it meant to do.
    const scan::ScanPlan& plan = out.plan;
    scan_log(fmt::format("source scan {}: {} on disk (walk {}ms incl. {} file ids, diff {}ms) → ingest={} move={} "
                         "retire={} refresh={} unchanged={} adopt={}",
                         name, out.files.size(), out.walk_ms, 0, out.diff_ms, plan.ingest.size(), plan.moves.size(),
                         plan.retire.size(), plan.refresh.size(), plan.unchanged, plan.ino_backfill.size()));
    return out;
}

// 12. Implausible retirements refuse the whole plan: the folder looks gone
// or replaced, not emptied by the user.
std::optional<Refusal> implausible_plan(const ScanAttempt& attempt, const ScanInputs& inputs,
                                        const PlannedScan& planned) {
    auto bad = check_retirements(inputs.known, planned.held, planned.walk_empty, planned.plan);
    if (!bad) return std::nullopt;
    const std::string reason = bad->text();
    return Refusal{reason,
                   fmt::format("source scan {} REFUSÉ — plan invraisemblable ({}) ; {} retraits non appliqués",
                               attempt.name, reason, planned.plan.retire.size())};
}

// --- apply ----------------------------------------------------------------------

// 14. Selection: only the chosen folders are ingested, refreshed or
// retired; moves and inode adoption apply everywhere.
void narrow_to_selection(const ScanAttempt& attempt, const std::vector<local_scope::DirSel>& selected,
                         scan::ScanPlan& plan) {
    const SourcesContext& state = attempt.state;
    const std::string& source = attempt.source;
    const std::string& name = attempt.name;
    std::unordered_map<std::string, std::string> dir_of;
    {
        auto w = state.writer->lock();
        auto read = store::image_folders(*w, source);
        if (read) {
            for (auto& [lr_id, dir] : *read) dir_of.emplace(std::move(lr_id), std::move(dir));
        } else {
            // Nothing is retired without knowing where the photo lies.
            durable(fmt::format("source scan {}: folders of known photos unreadable ({})", name,
                                read.error().to_string()));
        }
    }
    const std::size_t ingest_before = plan.ingest.size(), retire_before = plan.retire.size(),
                      refresh_before = plan.refresh.size();
    std::erase_if(plan.ingest, [&](const scan::IngestItem& i) { return !local_scope::dir_selected(i.rel_dir, selected); });
    std::erase_if(plan.refresh,
                  [&](const scan::RefreshItem& i) { return !local_scope::dir_selected(i.rel_dir, selected); });
    std::erase_if(plan.retire, [&](const std::string& lr_id) {
        auto it = dir_of.find(lr_id);
        return it == dir_of.end() || !local_scope::dir_selected(it->second, selected);
    });
    scan_log(fmt::format("source scan {}: sélection de {} dossier(s) → ingest {}/{}, retire {}/{}, refresh {}/{}",
                         name, selected.size(), plan.ingest.size(), ingest_before, plan.retire.size(),
                         retire_before, plan.refresh.size(), refresh_before));
}

// The plan applied to the photos already held, before any new file is
// ingested: moves and inode adoption, retirements, then the known photos
// whose file changed re-read in place.
RefreshCounts apply_plan(const ScanAttempt& attempt, const scan::ScanPlan& plan) {
    const SourcesContext& state = attempt.state;
    const std::string& source = attempt.source;

    // 15-16. Moves and inode adoption.
    apply_moves(state, source, plan);

    // 17. Retirements.
    retire(state, source, plan.retire);

    // 18. Known photos re-read in place.
    const std::uint64_t ingest_planned = plan.ingest.size();
    const RefreshCounts refreshed =
        refresh_known(state, attempt.seq, plan.refresh, ingest_planned + plan.refresh.size());
    if (!plan.refresh.empty())
        scan_log(fmt::format("source scan {}: {}/{} photos relues au même identifiant, dont {} ré-analysées (pixels "
                             "changés)",
                             attempt.name, refreshed.reread, plan.refresh.size(), refreshed.reanalysed));
    return refreshed;
}

// 19. Dropped files found in the folder are handed over with their
// analysis instead of being analysed again: they leave the files to ingest.
// The session the adopted photos joined, if one was opened.
std::optional<std::int64_t> adopt_dropped_files(const ScanAttempt& attempt, scan::ScanPlan& plan) {
    const SourcesContext& state = attempt.state;
    const std::string& source = attempt.source;
    const std::string& name = attempt.name;
    std::optional<std::int64_t> session_id;
    std::unordered_map<std::string, scan::KnownFile> dropped;
    {
        auto w = state.writer->lock();
        auto rows = independent_rows_by_path(w.conn());
        if (rows)
            dropped = std::move(*rows);
        else
            durable(fmt::format("source scan {}: dropped files unreadable ({})", name, rows.error().to_string()));
    }
    const bool any_dropped = std::any_of(plan.ingest.begin(), plan.ingest.end(),
                                         [&](const scan::IngestItem& i) { return dropped.contains(i.path); });
    if (any_dropped && !cancelled_or_stale(state, attempt.seq)) {
        // The adopted photos join this scan's session.
        if (auto id = insert_scan_session(state, source))
            session_id = *id;
        else
            durable(fmt::format("source scan {}: session not created ({})", name, id.error().to_string()));
        std::uint64_t adopted = 0;
        std::vector<scan::RefreshItem> reread;
        const scan::WithWriter with_writer = [&](const auto& step) {
            auto g = state.writer->lock();
            step(g.conn());
        };
        scan::adopt_dropped(plan.ingest, dropped, with_writer, source, session_id, adopted, reread);
        std::uint64_t reread_ok = 0;
        for (const auto& item : reread)
            if (refresh_known_photo_with(state, item, false)) ++reread_ok;
        if (adopted > 0)
            scan_log(fmt::format("source scan {}: {} fichier(s) déposé(s) repris par le dossier (dont {} relu(s))", name,
                                 adopted, reread_ok));
    }
    return session_id;
}

// --- ingest ---------------------------------------------------------------------

// The new files handed to the ingest workers under the scan's session, then
// the scan's summary filed and its batch settled. Nothing left to ingest (or
// a cancel meanwhile) settles at once.
void ingest_new_files(const ScanAttempt& attempt, PlannedScan& planned, std::vector<std::string> excluded,
                      std::optional<std::int64_t> session_id, const RefreshCounts& refreshed,
                      Clock::time_point apply_start) {
    const SourcesContext& state = attempt.state;
    const std::string& source = attempt.source;
    const std::string& name = attempt.name;
    const std::uint64_t seq = attempt.seq;
    scan::ScanPlan& plan = planned.plan;

    FolderScanSummary summary;
    summary.moved = plan.moves.size();
    summary.retired = plan.retire.size();
    summary.unchanged = plan.unchanged;
    summary.photos = planned.files.size();
    summary.walk_ms = planned.walk_ms;
    summary.diff_ms = planned.diff_ms;

    // 20. Nothing left to ingest (or the user cancelled meanwhile).
    if (plan.ingest.empty() || cancelled_or_stale(state, seq)) {
        summary.ingested = 0;
        summary.ingest_ms = ms_since(apply_start);
        upsert_folder_scan_summary(state, source, summary);
        set_folder_scan_updated(state, source, refreshed.reanalysed);
        end_scan(state, seq);
        return;
    }

    // 22. Ingest.
    if (!session_id) {
        auto id = insert_scan_session(state, source);
        if (!id) {
            // Photos filed under a session that does not exist would be lost
            // to every session-based view and removal.
            const std::string reason = fmt::format("session_unavailable: {}", id.error().to_string());
            durable(fmt::format("source scan {}: {}", name, reason));
            state.batches->batch.with([&](BatchState& b) {
                if (b.seq == seq) b.halted = reason;
            });
            end_scan(state, seq);
            return;
        }
        session_id = *id;
    }

    const std::uint64_t offset = plan.refresh.size();
    const std::uint64_t total = offset + plan.ingest.size();
    set_progress(state, offset, total, std::nullopt);
    set_batch_counts(state, seq, total, offset);

    FolderIngest ingest(std::move(excluded), Clock::now());
    ingest.source = source;
    ingest.session_id = *session_id;
    ingest.seq = seq;
    ingest.items = std::move(plan.ingest);
    ingest.fallbacks = std::move(planned.fallbacks);
    ingest.offset = offset;
    ingest.read_excluded = [&state, &source]() -> Result<std::vector<std::string>> {
        auto r = state.read_pool->lock();
        return source_exclusions::excluded_dirs(r.conn(), source);
    };
    std::size_t workers = 1;
    {
        auto r = state.read_pool->lock();
        workers = scan_workers(r.conn());
    }
    workers = std::max<std::size_t>(1, std::min(workers, ingest.items.size()));
    run_folder_ingest_workers(state, ingest, workers);

    // Photos ingested from a folder excluded during the scan are parked now.
    // Its failure is logged with the template it is given.
    (void)reconcile_and_read(state, source, false, "source scan {}: exclusions not reconciled at the end ({})");

    summary.ingested = ingest.items.size();
    summary.ingest_ms = ms_since(apply_start);
    upsert_folder_scan_summary(state, source, summary);
    set_folder_scan_updated(state, source, refreshed.reanalysed);
    end_scan(state, seq);
    scan_log(fmt::format("source scan {} complete: {}/{} ingested in {}ms ({} workers)", name, ingest.finished.load(),
                         ingest.items.size(), ms_since(apply_start), workers));
}

// One attempt of the scan of batch `dispatched_seq`: the seq of the batch
// it refused (paused, waiting for the user), or none once it settled.
std::optional<std::uint64_t> scan_once(const SourcesContext& state, std::uint64_t dispatched_seq,
                                       const std::string& source, const std::string& root, bool full,
                                       const std::vector<std::string>& selection,
                                       const std::vector<local_scope::DirSel>& selected) {
    const std::optional<std::uint64_t> seq = begin_scan(state, dispatched_seq, source, root, selection);
    if (!seq) return std::nullopt;
    const ScanAttempt attempt{state, *seq, source, debug_quoted(source)};

    // Refusals before anything is applied.
    auto inputs = read_scan_inputs(attempt, root);
    if (!inputs) return hold_for_user(attempt, inputs.error());
    auto planned = walk_and_plan(attempt, root, full, *inputs);
    if (!planned) return hold_for_user(attempt, planned.error());
    if (auto refusal = implausible_plan(attempt, *inputs, *planned)) return hold_for_user(attempt, *refusal);

    // 13. The plan applied to the photos already held, timed on its own,
    // apart from the walk and the plan.
    const auto apply_start = Clock::now();
    if (!selected.empty()) narrow_to_selection(attempt, selected, planned->plan);
    const RefreshCounts refreshed = apply_plan(attempt, planned->plan);
    const std::optional<std::int64_t> session_id = adopt_dropped_files(attempt, planned->plan);

    // New files to the ingest road.
    ingest_new_files(attempt, *planned, std::move(inputs->excluded), session_id, refreshed, apply_start);
    return std::nullopt;
}

}  // namespace

void run_source_scan(const SourcesContext& state, std::uint64_t dispatched_seq, const std::string& source,
                     const std::string& root, bool full, const std::vector<std::string>& selection) {
    // A selection whose every node id is malformed must never widen into a
    // whole-folder scan with its retirements: the batch ends unrun.
    auto selected = local_scope::parse_dirs(selection);
    if (!selected) {
        end_batch_unrun(state, dispatched_seq, fmt::format("invalid_selection: {}", selected.error().message()));
        return;
    }
    if (root.empty()) {
        end_batch_unrun(state, dispatched_seq, fmt::format("source_not_found: {}", source));
        return;
    }

    // A refused scan waits for the user: "resume" tries again from the start
    // (the disk may be back), "cancel" ends the batch so the queue moves on.
    std::uint64_t seq = dispatched_seq;
    for (;;) {
        const std::optional<std::uint64_t> refused = scan_once(state, seq, source, root, full, selection, *selected);
        if (!refused) return;
        switch (runner_checkpoint(state, *refused)) {
            case RunnerStep::run: seq = *refused; continue;
            case RunnerStep::cancel: end_runner_batch(state, *refused); return;
            case RunnerStep::stale: return;
        }
    }
}

}  // namespace quillo_tauri::server
