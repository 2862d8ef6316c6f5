#include "app/photos/apple_workers.h"


#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <thread>

#include <fmt/format.h>

#include "app/analysis/ingest_frame.h"
#include "app/analysis/persist_frame.h"
#include "app/analysis/skip_log.h"
#include "app/batch/batch_state.h"
#include "app/batch/plugin_link.h"
#include "app/images/images_state.h"
#include "app/images/thumb_cache.h"
#include "app/photos/apple_helper.h"
#include "app/photos/photos_state.h"
#include "app/runtime/events.h"
#include "app/runtime/perf.h"
#include "app/sources/scan_runner.h"
#include "app/analysis/batch_halt.h"
#include "core/photos/iso_time.h"
#include "core/sources/scan_log.h"
#include "core/store/images.h"

namespace quillo_tauri::server::apple_photos {

namespace image_source = quillo_core::image_source;
using quillo_core::scan_log;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto kPausePoll = std::chrono::milliseconds(300);
constexpr auto kPrefetchPoll = std::chrono::milliseconds(200);
constexpr std::uint64_t kMaxPrefetch = 512;
constexpr std::uint64_t kReleaseBehind = 16;
constexpr std::uint64_t kKeepBehind = 8;
constexpr std::uint32_t kHiresSide = 1600;
constexpr std::uint32_t kFirstMin = 480;
constexpr std::uint32_t kFallbackMin = 800;
constexpr std::uint32_t kLadder[] = {800, 640, 560, 480};
constexpr std::string_view kFailedMessage = "The Photos scan stopped on an error; the photos already stored are kept.";

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

template <class F>
void with_own_batch(const SourcesContext& state, std::uint64_t seq, F&& f) {
    state.batches->batch.with([&](BatchState& b) {
        if (b.seq == seq) f(b);
    });
}

void count_icloud_fetch(const SourcesContext& state, std::uint64_t seq) {
    with_own_batch(state, seq, [](BatchState& b) { ++b.icloud_fetches; });
}

enum class Step { go, wait, leave };

Step control_of(const AppleRun& run) {
    if (run.stop.load()) return Step::leave;
    return run.state.batches->batch.with([&](const BatchState& b) {
        if (b.seq != run.seq) return Step::leave;
        if (b.control == BatchControl::pause) return Step::wait;
        if (b.control != BatchControl::run) return Step::leave;
        return Step::go;
    });
}

const char* flag(bool b) { return b ? "1" : "0"; }

bool no_row_holds(const SourcesContext& state, const std::string& lr_id) {
    if (!state.read_pool) return false;
    auto reader = state.read_pool->lock();
    auto held = quillo_core::store::find_holder(*reader, lr_id);
    return held && !*held;
}

// One photo, from its S line to its D line. With a lane, a new photo may
// be committed after this returns (see PersistLane); `behind.redo` analyses
// it again should that commit fail.
void analyse(AppleRun& run, const AppleAsset& asset, Clock::time_point acquired, WriteBehind behind = {}) {
    const SourcesContext& state = run.state;
    PhotoKitAccess& access = *state.photos->access;
    const std::string& id = asset.local_id;
    const std::string lr_id = "ap:" + id;
    const auto render_started = Clock::now();

    // The first render: fast delivery at the run's target.
    std::optional<Rendered::Frame> accepted;
    std::uint32_t asked = 0;
    if (apple_render_in_process(std::getenv("QUILLO_APPLE_HELPER"))) {
        if (apple_ladder_enabled(std::getenv("QUILLO_APPLE_LADDER"))) {
            if (auto got = access.render_local_first(id, kLadder)) {
                accepted = Rendered::Frame{std::move(got->rgba), got->width, got->height, false};
                asked = got->side;
            }
        } else if (auto r = access.render_rgba(id, kRenderTarget, false); r && is_real_rendition(*r)) {
            accepted = *r->frame();
            asked = kRenderTarget;
        }
    } else {
        auto r = apple_helper::render(id, kRenderTarget, false);
        if (!r) {
            fmt::print(stderr, "[quillo] apple: rendu hors processus perdu pour {} ({}) — photo ignoree, scan poursuivi\n",
                       id, r.error().to_string());
        } else if (is_real_rendition(*r)) {
            accepted = *r->frame();
            asked = kRenderTarget;
        }
    }

    // The high-quality fallback, which may download from iCloud.
    quillo_core::Result<Rendered> final_outcome = Rendered{Rendered::Unavailable{}};
    std::uint32_t min_side = kFirstMin;
    const bool fallback = !accepted;
    std::uint32_t local_w = 0, local_h = 0;
    if (accepted) {
        local_w = accepted->width;
        local_h = accepted->height;
        final_outcome = Rendered{std::move(*accepted)};
    } else {
        auto wait = IcloudWait::begin(state, run.seq);
        final_outcome = access.render_rgba(id, kRenderTarget, true);
        min_side = kFallbackMin;
    }
    const Rendered::Frame* frame = final_outcome ? final_outcome->frame() : nullptr;
    const bool in_cloud = frame && frame->in_cloud;
    perf_log(*state.perf,
             fmt::format("stage=apple_render ms={:.1f} fallback={} in_cloud={} asked={} local={}x{} final={}x{} lr_id={}",
                         ms_since(render_started), flag(fallback), flag(in_cloud), asked, local_w, local_h,
                         frame ? frame->width : 0, frame ? frame->height : 0, lr_id));
    if (in_cloud) {
        perf_log(*state.perf, fmt::format("stage=apple_icloud_fetch ms={:.1f} lr_id={}", ms_since(render_started), lr_id));
        count_icloud_fetch(state, run.seq);
    }
    if (!final_outcome) {
        const std::string e = final_outcome.error().to_string();
        fmt::print(stderr, "[quillo] apple render {}: {}\n", id, e);
        record_skip_detail(state, run.catalog, lr_id, "render_error", "apple", id, e);
        return;
    }
    if (const auto* u = final_outcome->unavailable()) {
        scan_log(fmt::format("apple render {}: no real rendition (in_cloud={} degraded={})", id, u->in_cloud,
                             u->degraded));
        record_skip_detail(state, run.catalog, lr_id, "icloud_only", "apple", id, std::nullopt);
        return;
    }

    const auto facts_started = Clock::now();
    CameraFacts facts = camera_facts(access, run.meta, asset);
    perf_log(*state.perf, fmt::format("stage=apple_exif ms={:.1f} src={} lr_id={}", ms_since(facts_started),
                                      facts.from_db ? "db" : "bytes", lr_id));

    Rendered::Frame pixels = std::move(*std::get_if<Rendered::Frame>(&final_outcome->value));
    AcquiredFrame acquired_frame;
    acquired_frame.meta = std::move(facts.meta);
    acquired_frame.rgba = std::move(pixels.rgba);
    acquired_frame.width = pixels.width;
    acquired_frame.height = pixels.height;
    IngestIdentity identity;
    identity.file_mtime = asset.modified;
    // Most photos of a first scan have no row yet: those are named before
    // they are stored and written in one transaction, as a folder's are,
    // instead of stored and then named in a second one. A failed read
    // counts as "may have a row", which takes the slower, safe road.
    identity.seen_new = no_row_holds(state, lr_id);
    const auto acquire_ms = static_cast<std::uint64_t>(ms_since(acquired));
    ingest_frame(state, run.catalog, run.session_id, lr_id, std::move(acquired_frame), std::move(identity), min_side,
                 id, acquire_ms, std::nullopt, apple_hires_fetch(state, id, lr_id, run.seq), std::move(behind));

    if (run.targets) {
        {
            auto w = state.writer->lock();
            images::invalidate_display_cache(w.conn(), state.thumbnails_dir, state.images->hires, lr_id);
        }
        state.events->send(UIEvent{UIEvent::ImageUpdated{lr_id}});
    }
}

}  // namespace

IcloudWait IcloudWait::begin(const SourcesContext& state, std::uint64_t seq) {
    with_own_batch(state, seq, [](BatchState& b) { ++b.icloud_waiting; });
    return IcloudWait(state, seq);
}

IcloudWait::IcloudWait(IcloudWait&& o) noexcept : state_(std::move(o.state_)), seq_(o.seq_), live_(o.live_) {
    o.live_ = false;
}

IcloudWait::~IcloudWait() {
    if (!live_ || !state_.batches) return;
    with_own_batch(state_, seq_, [](BatchState& b) {
        if (b.icloud_waiting > 0) --b.icloud_waiting;
    });
}

std::uint64_t apple_prefetch_window(const char* env) {
    if (!env) return 0;
    const std::string_view s = env;
    if (s.empty() || s.size() > 4) return 0;
    std::uint64_t n = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return 0;
        n = n * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return n <= kMaxPrefetch ? n : 0;
}

bool apple_render_in_process(const char* env) { return env && std::string_view(env) == "0"; }

bool apple_ladder_enabled(const char* env) { return env && std::string_view(env) == "1"; }

bool is_real_rendition(const Rendered& r) {
    const auto* f = r.frame();
    return f && std::max(f->width, f->height) >= kRenderTarget;
}

CameraFacts camera_facts(PhotoKitAccess& access, const std::map<std::string, image_source::PhotoMeta>& db,
                         const AppleAsset& asset) {
    CameraFacts out;
    if (auto it = db.find(asset.local_id);
        it != db.end() && (it->second.captured_at || it->second.camera_model || it->second.lens)) {
        out.meta = it->second;
        out.from_db = true;
    } else if (auto bytes = access.read_asset_original_bytes(asset.local_id); bytes && !bytes->empty()) {
        out.meta = image_source::metadata_from_bytes(*bytes, "apple.jpg");
    }
    // An asset without a date (0) gives none: 1970 would be a wrong one.
    if (!out.meta.captured_at && (asset.created != 0 || asset.created_exact != 0.0))
        out.meta.captured_at = quillo_core::apple_photos::unix_to_iso_frac(asset.created_exact);
    if (asset.lat && asset.lon) {
        if (!out.meta.lat) out.meta.lat = static_cast<float>(*asset.lat);
        if (!out.meta.lon) out.meta.lon = static_cast<float>(*asset.lon);
    }
    return out;
}

ClassifyFrameProvider apple_hires_fetch(const SourcesContext& state, std::string local_id, std::string lr_id,
                                        std::uint64_t seq) {
    return [state, local_id = std::move(local_id), lr_id = std::move(lr_id),
            seq](const std::vector<quillo_core::inference::Detection>&) -> std::optional<ProvidedFrame> {
        const auto started = Clock::now();
        quillo_core::Result<Rendered> r = Rendered{Rendered::Unavailable{}};
        {
            auto wait = IcloudWait::begin(state, seq);
            r = state.photos->access->render_rgba(local_id, kHiresSide, true);
        }
        const Rendered::Frame* f = r ? r->frame() : nullptr;
        const bool in_cloud = f && f->in_cloud;
        perf_log(*state.perf, fmt::format("stage=apple_hires ms={:.1f} got={} in_cloud={} lr_id={}",
                                          ms_since(started), flag(f != nullptr), flag(in_cloud), lr_id));
        if (in_cloud) {
            perf_log(*state.perf,
                     fmt::format("stage=apple_hires_icloud_fetch ms={:.1f} lr_id={}", ms_since(started), lr_id));
            count_icloud_fetch(state, seq);
        }
        if (!f) return std::nullopt;
        return ProvidedFrame{std::move(std::get_if<Rendered::Frame>(&r->value)->rgba), f->width, f->height};
    };
}

namespace {

// A photo whose commit behind the worker failed is analysed again the usual
// way. That renders it again, so it gets its own S and D lines: a crash in
// that render must find it in flight. It is not counted a second time.
PersistLane::Redo apple_redo(AppleRun& run, const AppleAsset& asset) {
    return [&run, &asset](const AnalysisContext&) {
        const auto acquired = Clock::now();
        if (run.journal) run.journal->mark("S", asset.local_id);
        analyse(run, asset, acquired);
        if (run.journal) run.journal->mark("D", asset.local_id);
    };
}

void take_assets(AppleRun& run, PersistLane& lane) {
    const std::uint64_t n = run.plan.size();
    for (;;) {
        switch (control_of(run)) {
            case Step::leave: return;
            case Step::wait:
                // A paused worker holds no photo: the one behind it is
                // committed before it waits.
                lane.settle_and_redo();
                std::this_thread::sleep_for(kPausePoll);
                continue;
            case Step::go: break;
        }
        const std::uint64_t i = run.next.fetch_add(1);
        if (i >= n) return;
        const AppleAsset& asset = run.plan[i];
        const auto acquired = Clock::now();
        if (run.journal) run.journal->mark("S", asset.local_id);
        // A re-acquisition refreshes the photo's display once it is stored,
        // so its photos are not written behind.
        WriteBehind behind;
        if (!run.targets) behind = {&lane, apple_redo(run, asset)};
        analyse(run, asset, acquired, std::move(behind));
        const std::uint64_t p = run.processed.fetch_add(1) + 1;
        note_server_run_progress(run.state, p, n);
        with_own_batch(run.state, run.seq, [&](BatchState& b) { b.done = p; });
        if (run.journal) run.journal->mark("D", asset.local_id);
        lane.redo_failed();
    }
}

}  // namespace

void apple_worker(AppleRun& run) {
    // The worker's new photos are committed behind it, grouped with the
    // other workers' (see PersistLane): the commit of one photo overlaps
    // the render and analysis of the next. The last one is settled before
    // the worker leaves, so the batch ends with every photo's fate known.
    PersistLane lane{AnalysisContext(run.state)};
    take_assets(run, lane);
    lane.settle_and_redo();
}

void apple_prefetch(AppleRun& run) {
    const std::uint64_t n = run.plan.size();
    std::vector<std::string> ids;
    ids.reserve(n);
    for (const auto& a : run.plan) ids.push_back(a.local_id);
    const std::span<const std::string> all(ids);
    std::uint64_t released = 0;
    for (bool first = true;; first = false) {
        if (!first) std::this_thread::sleep_for(kPrefetchPoll);
        if (run.stop.load()) return;
        const bool over = run.state.batches->batch.with(
            [&](const BatchState& b) { return b.seq != run.seq || b.control == BatchControl::cancel; });
        if (over) return;
        const std::uint64_t d = run.processed.load();
        if (d >= n) return;
        const std::uint64_t u = std::min(d + run.prefetch_window, n);
        const std::uint64_t q = run.prefetched.load();
        if (q < u) {
            if (run.cache) run.cache->prefetch(all.subspan(q, u - q));
            run.prefetched.store(u);
        }
        if (released + kReleaseBehind < d) {
            if (run.cache) run.cache->release(all.subspan(released, d - kKeepBehind - released));
            released = d - kKeepBehind;
        }
    }
}

bool run_apple_workers(AppleRun& run, std::size_t workers) {
    ScanThreads threads;
    threads.log_name = fmt::format("apple scan {}", quillo_core::debug_quoted(run.catalog));
    threads.thread_prefix = "apple";
    threads.workers = workers;
    // The workers claim the plan in order; the prefetcher stays ahead of them.
    threads.helpers.push_back([&run] { apple_prefetch(run); });
    // The prefetcher ends once the last worker has left, however it left.
    std::atomic<std::size_t> working{workers};
    threads.worker = [&run, &working](std::size_t) {
        struct Leaving {
            AppleRun& run;
            std::atomic<std::size_t>& working;
            ~Leaving() {
                if (working.fetch_sub(1) == 1) run.stop.store(true);
            }
        } leaving{run, working};
        apple_worker(run);
    };
    // A thread that could not start stops the others, as before the
    // batch began; a body that threw pauses the batch with the reason.
    threads.halt = [&run](const std::string& reason) {
        if (reason.starts_with("worker_start_failed")) {
            run.stop.store(true);
            return;
        }
        halt_batch_of(run.state, run.seq, reason, kFailedMessage);
    };
    return run_scan_threads(threads).started_all;
}

}  // namespace quillo_tauri::server::apple_photos
