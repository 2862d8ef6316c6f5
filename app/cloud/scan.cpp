#include "app/cloud/scan.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "app/analysis/batch_halt.h"
#include "app/analysis/identify_session.h"
#include "app/analysis/ingest_frame.h"
#include "app/analysis/persist_frame.h"
#include "app/analysis/scan_workers.h"
#include "app/analysis/skip_log.h"
#include "app/batch/batch_resume.h"
#include "app/batch/dispatch.h"
#include "app/batch/plugin_link.h"
#include "app/cloud/cloud_state.h"
#include "app/cloud/sync_listing.h"
#include "app/images/thumb_cache.h"
#include "app/runtime/blocking_pool.h"
#include "app/runtime/events.h"
#include "app/runtime/gates.h"
#include "app/runtime/perf.h"
#include "app/sources/detector_wait.h"
#include "app/sources/photo_removal.h"
#include "app/sources/retire_unlisted.h"
#include "app/sources/scan_runner.h"
#include "core/db/duckdb.h"
#include "core/decode/image_source.h"
#include "core/sources/scan_log.h"
#include "core/store/images.h"
#include "core/store/lrcloud_assets.h"
#include "core/store/sessions.h"
#include "core/support/applog.h"

namespace quillo_tauri::server::lrcloud_source {

namespace db = quillo_core::db;
namespace fs = std::filesystem;
namespace model = quillo_core::lrcloud::model;
namespace store = quillo_core::store;
namespace image_source = quillo_core::image_source;
using model::Asset;
using model::RenditionKind;
using quillo_core::debug_quoted;
using quillo_core::scan_log;
using quillo_core::applog::durable;
using Kind = api::ApiError::Kind;
using Clock = std::chrono::steady_clock;
using Json = nlohmann::json;

namespace {

constexpr std::string_view kHaltMessage = "Lightroom cloud no longer answers: every photo would fail the same way.";
constexpr std::string_view kFailedMessage = "The Lightroom cloud scan stopped on an error; the photos already stored are kept.";
constexpr std::uint32_t kMinSide = 800;
constexpr auto kPoll = std::chrono::milliseconds(300);
// Retirements below this many known photos are never judged by proportion.
constexpr std::size_t kPlausibleFloor = 10;

double ms_since(Clock::time_point t) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

std::span<const std::uint8_t> bytes_of(const std::string& s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// What the lister and the workers of one run share.
struct ScanRun {
    SourcesContext state;
    std::string name;
    std::string catalog_id;
    api::Client client;
    std::uint64_t seq = 0;
    api::CancelCheck stop;
    std::optional<std::unordered_set<std::string>> album_assets;
    std::unordered_map<std::string, std::optional<std::string>> known;  // lr_id -> develop_sig
    std::mutex seen_mu;
    std::unordered_set<std::string> seen;
    // Unbounded: the mirror replay queues while it holds the writer lock,
    // which the workers need to store what they took.
    ScanQueue<Asset> queue;
    std::atomic<std::uint64_t> queued{0};
    std::atomic<std::uint64_t> processed{0};
    std::atomic<std::uint64_t> bytes{0};
    std::mutex outcome_mu;
    std::optional<std::expected<void, SyncError>> listing;
    std::mutex session_mu;
    std::optional<std::int64_t> session_id;
    // The run's start or its listing halted the batch. Its workers wait
    // for the user, but what they were given is not the whole listing: a
    // resume, however quick, runs the scan again instead of settling it.
    std::atomic<bool> halted{false};
};

void set_progress_total(const SourcesContext& state, std::uint64_t total) {
    const std::uint64_t now = unix_secs_now();
    state.identify->processing_progress.with([&](ProcessingProgress& p) {
        p.total = total;
        p.updated_at = now;
    });
}

// Updates the batch counters only while the batch is still this run's.
template <class F>
void with_own_batch(const SourcesContext& state, std::uint64_t seq, F&& f) {
    state.batches->batch.with([&](BatchState& b) {
        if (b.seq == seq) f(b);
    });
}

std::string halt_reason(const api::ApiError& e) {
    if (e.kind == Kind::SignInRequired) return "lrcloud_reauth_required";
    return fmt::format("lrcloud_unreachable: {}", e.to_string());
}

// Pauses the batch on a failure that every photo would meet.
void halt(const SourcesContext& state, std::uint64_t seq, const api::ApiError& e) {
    if (e.kind == Kind::SignInRequired && state.lrcloud) set_connected(CloudContext(state), false);
    halt_batch_of(state, seq, halt_reason(e), kHaltMessage);
}

void halt_with(const SourcesContext& state, std::uint64_t seq, const std::string& reason) {
    halt_batch_of(state, seq, reason, kHaltMessage);
}

// The same for a failure that cut the run short (its start or its listing).
void halt_run(ScanRun& run, const api::ApiError& e) {
    run.halted.store(true);
    halt(run.state, run.seq, e);
}

void halt_run_with(ScanRun& run, const std::string& reason) {
    run.halted.store(true);
    halt_with(run.state, run.seq, reason);
}

// --- the asset filter and the lister ----------------------------------------

void offer(ScanRun& run, const Asset& a) {
    if (!a.is_image || a.deleted) return;
    if (run.album_assets && !run.album_assets->contains(a.id)) return;
    if (auto it = run.known.find("lc:" + a.id); it != run.known.end()) {
        if (!a.develop_sig) return;
        if (it->second && *it->second == *a.develop_sig) return;
    }
    {
        std::lock_guard lock(run.seen_mu);
        if (!run.seen.insert(a.id).second) return;
    }
    const std::uint64_t n = run.queued.fetch_add(1) + 1;
    with_own_batch(run.state, run.seq, [&](BatchState& b) { b.total = n; });
    set_progress_total(run.state, n);
    run.queue.push(a);
}

void lister(ScanRun& run) {
    {
        // Held for the whole replay: the workers' photo writes wait until
        // the mirrored assets are queued.
        auto w = run.state.writer->lock();
        auto mirrored = store::load_assets(w.conn(), run.catalog_id);
        if (mirrored) {
            for (const auto& a : *mirrored) offer(run, a);
        } else {
            durable(fmt::format("lrcloud scan {}: local mirror unreadable ({}), listing only", debug_quoted(run.name),
                                mirrored.error().to_string()));
        }
    }
    auto outcome = sync_listing(*run.state.writer, run.client, run.catalog_id, run.stop,
                                [&run](std::uint64_t listed, const std::vector<Asset>& page) {
                                    with_own_batch(run.state, run.seq, [&](BatchState& b) { b.scanned = listed; });
                                    for (const auto& a : page) offer(run, a);
                                });
    if (!outcome && outcome.error().api.kind != Kind::Cancelled) {
        if (outcome.error().mirror)
            halt_run_with(run, fmt::format("lrcloud_mirror_error: {}", outcome.error().api.to_string()));
        else
            halt_run(run, outcome.error().api);
    }
    {
        std::lock_guard lock(run.outcome_mu);
        run.listing = std::move(outcome);
    }
}

// --- the worker ----------------------------------------------------------------

void skip(const ScanRun& run, const std::string& lr_id, std::string_view reason, const std::string& label,
          std::optional<std::string_view> detail = std::nullopt) {
    record_skip_detail(run.state, run.name, lr_id, reason, "lrcloud", label, detail);
}

// The run's session, opened by the first photo that reaches ingest; none
// when it cannot be opened (the caller halts the batch).
quillo_core::Result<std::int64_t> session_of(ScanRun& run) {
    std::lock_guard lock(run.session_mu);
    if (run.session_id) return *run.session_id;
    auto w = run.state.writer->lock();
    auto id = TRY(store::open_session(w.conn(), run.name, "lrcloud_scan"));
    run.session_id = id;
    return id;
}

// The one-shot refine: the 2048 rendition when the animals are small.
ClassifyFrameProvider refine_of(const ScanRun& run, const std::string& asset_id, const std::string& lr_id,
                                std::uint32_t width, std::uint32_t height) {
    return [client = run.client, catalog_id = run.catalog_id, stop = run.stop, perf = run.state.perf, asset_id,
            lr_id, width, height](const std::vector<quillo_core::inference::Detection>& boxes)
               -> std::optional<ProvidedFrame> {
        if (!wants_larger_rendition(boxes, width, height)) return std::nullopt;
        const auto started = Clock::now();
        auto bytes = client.rendition(catalog_id, asset_id, RenditionKind::r2048, stop);
        if (!bytes || bytes->empty()) return std::nullopt;
        perf_log(*perf, fmt::format("stage=lrcloud_hires ms={:.1f} bytes={} lr_id={}", ms_since(started),
                                    bytes->size(), lr_id));
        auto frame = image_source::decode_image_bytes(bytes_of(*bytes), "rendition.jpg");
        if (!frame) return std::nullopt;
        return ProvidedFrame{std::move(frame->rgba), frame->width, frame->height};
    };
}

void count_processed(ScanRun& run, std::uint64_t total) {
    const std::uint64_t d = run.processed.fetch_add(1) + 1;
    const std::uint64_t now = unix_secs_now();
    run.state.identify->processing_progress.with([&](ProcessingProgress& p) {
        p.max_index = d;
        p.total = total;
        p.updated_at = now;
    });
    with_own_batch(run.state, run.seq, [&](BatchState& b) { b.done = d; });
}

// Whether no row holds the identifier now, in committed rows: a reader
// answers, so the writer stays free for the photos being stored. A failed
// read counts as held, and the photo is stored with a lookup.
bool seen_new(const SourcesContext& state, const std::string& lr_id) {
    auto reader = state.read_pool->lock();
    auto held = store::find_holder(*reader, lr_id);
    return held && !*held;
}

enum class Photo { counted, handed_back, stop };

// One photo down the analysis road. With a lane, a new photo whose species
// came along is committed behind the worker, with the photos the other
// workers hand over meanwhile; should that commit fail, the photo is
// analysed again without the lane (downloaded again: the lane keeps no
// frame). Counting it done is the caller's, on `counted`.
Photo analyse(ScanRun& run, Asset asset, PersistLane* lane) {
    const std::string lr_id = "lc:" + asset.id;
    const std::string label = asset.file_name.value_or(asset.id);
    const auto started = Clock::now();

    auto got = run.client.best_rendition(run.catalog_id, asset, kMinSide, run.stop);
    if (!got) {
        const auto& e = got.error();
        switch (e.kind) {
            case Kind::Cancelled: return Photo::stop;
            case Kind::NotFound: skip(run, lr_id, "no_rendition", label); break;
            case Kind::SignInRequired:
                skip(run, lr_id, "lrcloud_reauth_required", label);
                halt(run.state, run.seq, e);
                // Kept for the resume: a run that ends "done" analysed it.
                run.queue.push_front(std::move(asset));
                return Photo::handed_back;
            default: skip(run, lr_id, "download_error", label, e.to_string()); break;
        }
        return Photo::counted;
    }
    const auto& [bytes, kind] = *got;
    run.bytes.fetch_add(bytes.size());
    perf_log(*run.state.perf, fmt::format("stage=lrcloud_download ms={:.1f} bytes={} rendition={} lr_id={}",
                                          ms_since(started), bytes.size(), model::url_name(kind), lr_id));

    auto decoded = image_source::decode_image_bytes(bytes_of(bytes), "rendition.jpg");
    if (!decoded) {
        skip(run, lr_id, "decode_error", label, decoded.error().message());
        return Photo::counted;
    }

    auto session = session_of(run);
    if (!session) {
        // Photos filed under a session that does not exist would be lost
        // to every session-based view and removal.
        halt_with(run.state, run.seq, fmt::format("session_unavailable: {}", session.error().to_string()));
        run.queue.push_front(std::move(asset));
        return Photo::handed_back;
    }

    // The refine rule reads the rendition's own size: decoding caps frames
    // below the 2048 px the rule is about.
    const auto own = image_source::jpeg_frame_dims(bytes_of(bytes), 0);
    const std::uint32_t own_w = own ? own->first : decoded->width;
    const std::uint32_t own_h = own ? own->second : decoded->height;

    AcquiredFrame frame;
    frame.meta = photo_meta(asset, bytes_of(bytes));
    frame.rating = asset.rating;
    frame.rgba = std::move(decoded->rgba);
    frame.width = decoded->width;
    frame.height = decoded->height;
    IngestIdentity identity;
    identity.file_size = asset.file_size;
    identity.develop_sig = asset.develop_sig;
    // A photo no row holds has its boxes named before it is stored, in its
    // own transaction; one analysed before (its develop settings changed)
    // keeps the stored-box pass, which respects what the user decided.
    identity.seen_new = seen_new(run.state, lr_id);

    WriteBehind behind;
    if (lane)
        behind = {lane, [&run, asset](const AnalysisContext&) { (void)analyse(run, asset, nullptr); }};
    const auto acquire_ms = static_cast<std::uint64_t>(ms_since(started));
    ingest_frame(run.state, run.name, *session, lr_id, std::move(frame), std::move(identity), kMinSide, label,
                 acquire_ms, std::nullopt, refine_of(run, asset.id, lr_id, own_w, own_h), std::move(behind));
    return Photo::counted;
}

void take_assets(ScanRun& run, PersistLane& lane) {
    for (;;) {
        switch (runner_checkpoint(run.state, run.seq, kPoll)) {
            case RunnerStep::run: break;
            case RunnerStep::cancel:
            case RunnerStep::stale: return;
        }
        Asset asset;
        switch (run.queue.pop(asset, kPoll)) {
            case ScanQueue<Asset>::Got::timeout: continue;
            case ScanQueue<Asset>::Got::closed: return;
            case ScanQueue<Asset>::Got::item: break;
        }
        const std::uint64_t total = run.queued.load();
        const Photo photo = analyse(run, std::move(asset), &lane);
        if (photo == Photo::stop) return;
        if (photo == Photo::counted) count_processed(run, total);
        lane.redo_failed();
    }
}

void worker(ScanRun& run) {
    // The worker's new photos are committed behind it (see PersistLane);
    // its last one before it leaves.
    PersistLane lane{AnalysisContext(run.state)};
    take_assets(run, lane);
    lane.settle_and_redo();
}

// --- retire ----------------------------------------------------------------------

void retire(ScanRun& run) {
    const SourcesContext& state = run.state;
    quillo_core::Result<std::vector<std::string>> live = std::vector<std::string>{};
    {
        auto w = state.writer->lock();
        live = store::live_asset_ids(w.conn(), run.catalog_id);
    }
    if (!live) {
        durable(fmt::format("lrcloud scan {}: nothing retired, the mirror is unreadable ({})", debug_quoted(run.name),
                            live.error().to_string()));
        return;
    }
    std::unordered_set<std::string> listed;
    for (const auto& id : *live) listed.insert("lc:" + id);
    std::vector<std::string> gone;
    for (const auto& [lr_id, sig] : run.known)
        if (!listed.contains(lr_id)) gone.push_back(lr_id);
    std::sort(gone.begin(), gone.end());

    // A listing that lost every known photo, or half of many, is another
    // account's catalog or a service fault: the user's photos stay.
    const std::size_t known = run.known.size();
    RetireVerdict implausible;
    if (gone.size() == known || (known >= kPlausibleFloor && gone.size() * 2 >= known))
        implausible = fmt::format("{} of {} known photos missing from the listing", gone.size(), known);
    (void)retire_unlisted(state, fmt::format("lrcloud scan {}", debug_quoted(run.name)), gone, implausible);
}

// --- the start and the end -------------------------------------------------------

void delete_resume_rows(const SourcesContext& state, const std::string& key) {
    auto w = state.writer->lock();
    for (const char* sql : {"DELETE FROM batch_resume_done WHERE key = ?", "DELETE FROM batch_resume WHERE key = ?"})
        if (auto r = w->execute(sql, db::params(key)); !r)
            durable(fmt::format("lrcloud scan: resume row not deleted ({})", r.error().to_string()));
}

// Checkpoint, progress cleared and the batch settled, only while it is
// still this run's: a replaced run touches nothing of the new batch.
void finish(const SourcesContext& state, std::uint64_t seq, const std::string& key, std::uint64_t bytes) {
    if (!batch_is_current(state, seq)) return;
    {
        auto w = state.writer->lock();
        if (auto r = w->exec("CHECKPOINT"); !r) durable("lrcloud scan: CHECKPOINT failed: " + r.error().to_string());
    }
    // A halted batch keeps its resume rows: it can be resumed or restored.
    // A batch that ends loses them before it says so, so that nothing that
    // sees it done (the interface, a quit) still finds it resumable.
    const auto ends = [](const BatchState& b) { return b.halted.empty() || b.control == BatchControl::cancel; };
    bool deleted = false;
    if (state.batches->batch.with([&](BatchState& b) { return b.seq == seq && ends(b); })) {
        delete_resume_rows(state, key);
        deleted = true;
    }
    bool settled = false;
    state.batches->batch.with([&](BatchState& b) {
        if (b.seq != seq) return;
        // A halted batch the user cancelled ends too: nothing else would.
        if (ends(b)) {
            b.status = b.control == BatchControl::cancel ? BatchStatus::cancelled : BatchStatus::done;
            if (b.total != 0) b.done = b.total;
            b.control = BatchControl::run;
            settled = true;
        }
        const std::string_view word = b.status == BatchStatus::done        ? "done"
                                      : b.status == BatchStatus::cancelled ? "cancelled"
                                                                           : "paused";
        durable(fmt::format("BATCH DONE (lrcloud) — {} {}/{}, {:.1f} MB downloaded", word, b.done, b.total,
                            static_cast<double>(bytes) / 1e6));
    });
    // Cancelled between the two looks.
    if (settled && !deleted) delete_resume_rows(state, key);
    // Only now is the run over for whoever waits on the batch.
    set_server_run_active(state, false);
}

enum class Start { ready, cancelled, failed };

// Steps that need the service before anything is listed: the client, the
// catalog id, the album contents.
Start connect(const SourcesContext& state, ScanRun& run, const Albums& albums) {
    auto c = state.lrcloud ? client(CloudContext(state)) : std::nullopt;
    if (!c) {
        halt_run(run, api::ApiError::of(Kind::SignInRequired));
        return Start::failed;
    }
    run.client = std::move(*c);
    auto id = run.client.catalog_id(run.stop);
    if (!id) {
        if (id.error().kind == Kind::Cancelled) return Start::cancelled;
        halt_run(run, id.error());
        return Start::failed;
    }
    run.catalog_id = *id;
    {
        auto w = state.writer->lock();
        if (auto r = w->execute("UPDATE catalogs SET provider_ref = ? WHERE name = ?", db::params(*id, run.name)); !r)
            durable(fmt::format("lrcloud scan {}: catalog id not stored ({})", debug_quoted(run.name),
                                r.error().to_string()));
    }
    run.album_assets.reset();
    if (albums) {
        run.album_assets.emplace();
        for (const auto& album : *albums) {
            auto ids = run.client.album_asset_ids(run.catalog_id, album, run.stop);
            if (!ids) {
                if (ids.error().kind == Kind::NotFound) continue;
                if (ids.error().kind == Kind::Cancelled) return Start::cancelled;
                halt_run(run, ids.error());
                return Start::failed;
            }
            run.album_assets->insert(ids->begin(), ids->end());
        }
    }
    return Start::ready;
}

enum class Ended {
    settle,  // the run ended: finish the batch
    halted,  // the batch is paused with a reason: wait for the user
    stale,   // another batch took over
};
struct Attempt {
    Ended ended = Ended::settle;
    bool finished = false;  // the threads ran (not cut short before the listing)
    std::uint64_t bytes = 0;
    std::uint64_t queued = 0;
    std::uint64_t processed = 0;
    std::size_t workers = 0;
};

Ended after_run(const SourcesContext& state, std::uint64_t seq, bool run_halted) {
    return state.batches->batch.with([&](const BatchState& b) {
        if (b.seq != seq) return Ended::stale;
        if (b.control == BatchControl::cancel) return Ended::settle;
        // A run cut short is run again, even when the user resumed the
        // batch before this run had ended.
        if (run_halted) return Ended::halted;
        // Paused by a halt, or by the user before the run could begin.
        return b.halted.empty() && b.status != BatchStatus::paused ? Ended::settle : Ended::halted;
    });
}

// One run of the scan: the service's answers, the known photos, the lister
// and the workers, then the retire.
Attempt attempt(const SourcesContext& state, std::uint64_t seq, const std::string& name, const Albums& albums) {
    Attempt out;
    auto run = std::make_unique<ScanRun>();
    run->state = state;
    run->name = name;
    run->seq = seq;
    run->stop = [batches = state.batches, seq] {
        return batches->batch.with(
            [&](const BatchState& b) { return b.seq != seq || b.control == BatchControl::cancel; });
    };

    switch (connect(state, *run, albums)) {
        case Start::ready: break;
        case Start::cancelled:
            out.ended = after_run(state, seq, false) == Ended::stale ? Ended::stale : Ended::settle;
            return out;
        case Start::failed: out.ended = after_run(state, seq, run->halted.load()); return out;
    }

    {
        auto w = state.writer->lock();
        auto rows = w->query("SELECT lr_id, develop_sig FROM images WHERE catalog = ?", db::params(name));
        bool ok = static_cast<bool>(rows);
        if (ok) {
            auto each = rows->for_each([&](const db::Row& r) {
                run->known.emplace(r.str(0), r.opt_str(1));
                return true;
            });
            ok = static_cast<bool>(each);
        }
        if (!ok) {
            // Every listed photo is analysed again; none can be retired.
            run->known.clear();
            durable(fmt::format("lrcloud scan {}: known photos unreadable, every photo analysed again",
                                debug_quoted(name)));
        }
    }
    durable(fmt::format("BATCH STARTED (lrcloud) — {}{}, {} photo(s) already known", debug_quoted(name),
                        albums ? " (album-scoped)" : "", run->known.size()));

    std::size_t fallback = 3;
    {
        auto r = state.read_pool->lock();
        fallback = scan_workers(r.conn());
    }
    out.workers = lrcloud_workers(std::getenv("QUILLO_LRCLOUD_WORKERS"), fallback);

    ScanThreads threads;
    threads.log_name = fmt::format("lrcloud scan {}", debug_quoted(name));
    threads.thread_prefix = "lrc";
    threads.workers = out.workers;
    threads.lister = [&run] { lister(*run); };
    threads.worker = [&run](std::size_t) { worker(*run); };
    // What is stored stays; the resume runs the scan again from its start.
    threads.halt = [&run](const std::string& reason) {
        run->halted.store(true);
        halt_batch_of(run->state, run->seq, reason, kFailedMessage);
    };
    (void)run_scan_threads(std::move(threads), run->queue);

    bool listed = false;
    {
        std::lock_guard lock(run->outcome_mu);
        listed = run->listing && run->listing->has_value();
    }
    out.ended = after_run(state, seq, run->halted.load());
    if (!albums && listed && out.ended == Ended::settle) retire(*run);
    out.finished = true;
    out.bytes = run->bytes.load();
    out.queued = run->queued.load();
    out.processed = run->processed.load();
    return out;
}

}  // namespace

std::size_t lrcloud_workers(const char* env, std::size_t fallback) {
    if (!env) return fallback;
    std::string_view s = env;
    if (s.starts_with('+')) s.remove_prefix(1);
    if (s.empty() || s.size() > 2) return fallback;
    std::size_t n = 0;
    for (char ch : s) {
        if (ch < '0' || ch > '9') return fallback;
        n = n * 10 + static_cast<std::size_t>(ch - '0');
    }
    return n >= 1 && n <= 16 ? n : fallback;
}

image_source::PhotoMeta photo_meta(const Asset& asset, std::span<const std::uint8_t> rendition) {
    image_source::PhotoMeta m = image_source::metadata_from_bytes(rendition, "rendition.jpg");
    if (asset.capture_date) m.captured_at = asset.capture_date;
    if (asset.latitude && asset.longitude && std::abs(*asset.latitude) <= 90.0 && std::abs(*asset.longitude) <= 180.0) {
        m.lat = static_cast<float>(*asset.latitude);
        m.lon = static_cast<float>(*asset.longitude);
    }
    if (asset.camera_make) m.camera_make = asset.camera_make;
    if (asset.camera_model) m.camera_model = asset.camera_model;
    if (asset.lens) m.lens = asset.lens;
    if (asset.rating && *asset.rating >= 0 && *asset.rating <= 5) m.rating = static_cast<std::uint32_t>(*asset.rating);
    m.orientation.reset();
    return m;
}

bool wants_larger_rendition(const std::vector<quillo_core::inference::Detection>& boxes, std::uint32_t width,
                            std::uint32_t height) {
    if (std::max(width, height) >= 2048) return false;
    for (const auto& b : boxes) {
        const double w = std::abs(static_cast<double>(b.x2) - b.x1) * width;
        const double h = std::abs(static_cast<double>(b.y2) - b.y1) * height;
        if (std::min(w, h) < 300.0) return true;
    }
    return false;
}

void run_lrcloud_scan(const SourcesContext& state, std::uint64_t dispatched_seq, const std::string& name,
                      const Albums& albums) {
    clear_source_skips(state, name);

    const std::string key = batch_resume::lrcloud_key(name, albums);
    {
        Json work{{"albums", albums ? Json(*albums) : Json(nullptr)}, {"name", name}};
        auto w = state.writer->lock();
        if (auto r = batch_resume::begin(w.conn(), key, "lrcloud", work, "", 0,
                                         static_cast<std::int64_t>(batch_now()));
            !r)
            durable(fmt::format("lrcloud scan {}: resume row not opened ({})", debug_quoted(name),
                                r.error().to_string()));
    }
    const bool start_paused =
        state.batches->paused_on_restore.with([&](std::set<std::string>& s) { return s.erase(key) > 0; });

    RunnerBatch init;
    init.kind = "lrcloud";
    init.resume_key = key;
    init.start_paused = start_paused;
    const auto fresh = begin_runner_batch(state, dispatched_seq, init);
    if (!fresh) {
        // Cancelled before it began: settle it so the queue moves on.
        if (batch_is_current(state, dispatched_seq)) end_runner_batch(state, dispatched_seq);
        return;
    }
    const std::uint64_t seq = *fresh;
    if (start_paused) (void)batch_resume::note_control(state);
    state.identify->processing_progress.with([&](ProcessingProgress& p) {
        p.label = "Listing Lightroom cloud…";
        p.max_index = 0;
        p.total = 0;
        p.updated_at = unix_secs_now();
        p.rerun_active = true;
    });

    // A scan queued right after launch would otherwise store its photos
    // without boxes, and they are never analysed again.
    if (!wait_for_detector(state, seq)) {
        finish(state, seq, key, 0);
        try_dispatch_next(state);
        return;
    }

    // A run that ends halted (the service failed, the listing broke off)
    // waits for the user: "resume" runs the scan again from its start,
    // "cancel" ends the batch.
    std::uint64_t bytes = 0;
    for (;;) {
        const Attempt a = attempt(state, seq, name, albums);
        bytes += a.bytes;
        if (a.ended == Ended::stale) return;
        if (a.ended == Ended::settle) {
            finish(state, seq, key, bytes);
            if (a.finished) {
                state.events->send(UIEvent{UIEvent::DataChanged{}});
                scan_log(fmt::format("lrcloud scan {} complete: {}/{} ingested ({} workers), {:.1f} MB downloaded",
                                     debug_quoted(name), a.processed, a.queued, a.workers,
                                     static_cast<double>(bytes) / 1e6));
            }
            try_dispatch_next(state);
            return;
        }
        switch (runner_checkpoint(state, seq, kPoll)) {
            case RunnerStep::run:
                with_own_batch(state, seq, [](BatchState& b) { b.total = b.done = b.scanned = 0; });
                continue;
            case RunnerStep::cancel:
                finish(state, seq, key, bytes);
                try_dispatch_next(state);
                return;
            case RunnerStep::stale: return;
        }
    }
}

void spawn_lrcloud_scan(const SourcesContext& state, std::uint64_t seq, const std::string& name,
                        const Albums& albums) {
    state.blocking->spawn([state, seq, name, albums] { run_lrcloud_scan(state, seq, name, albums); });
}

void register_lrcloud_scan_runner(const SourcesContext& state) {
    // The runner table lives in the batch slice: the runner keeps the rest
    // of the state and takes the batch slice from the dispatcher.
    SourcesContext rest = state;
    rest.batches.reset();
    register_batch_runner<LrCloudScan>(state, [rest](const BatchContext& batch, const QueuedWork& work,
                                                     std::uint64_t seq) {
        SourcesContext st = rest;
        st.batches = batch.batches;
        const auto& w = std::get<LrCloudScan>(work);
        spawn_lrcloud_scan(st, seq, w.source, w.albums);
    });
}

}  // namespace quillo_tauri::server::lrcloud_source
