#include "app/analysis/file_ingest.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>

#include <fmt/format.h>

#include "app/batch/batch_state.h"
#include "app/batch/dispatch.h"
#include "app/analysis/batch_halt.h"
#include "app/analysis/identify_session.h"
#include "app/analysis/ingest_frame.h"
#include "app/analysis/skip_log.h"
#include "app/analysis/analysis_context.h"
#include "core/support/applog.h"
#include "core/sources/path_text.h"
#include "core/migrations/settings.h"
#include "core/db/duckdb.h"
#include "core/sources/dop.h"
#include "core/decode/image_source.h"
#include "core/decode/image_source/photo_meta.h"
#include "core/decode/pixel_sig.h"
#include "core/decode/raw_read.h"
#include "core/sources/scan_log.h"
#include "core/sources/source_scan/walk.h"
#include "core/store/detections.h"
#include "core/store/images.h"
#include "core/metadata/xmp/container.h"
#include "core/metadata/xmp/signals.h"
#include "core/support/best_effort.h"

namespace quillo_tauri::server {

namespace db = quillo_core::db;
namespace fs = std::filesystem;
namespace scan = quillo_core::source_scan;
namespace store = quillo_core::store;
namespace xmp = quillo_core::xmp;
namespace is = quillo_core::image_source;
using quillo_core::ingest_breaker::IngestBreaker;
using quillo_core::debug_quoted;
using quillo_core::source_health::IoClass;

namespace {

// Rejected photos are analysed unless the user asked to skip them.
bool skip_rejected_on(const AnalysisContext& state) {
    auto reader = state.read_pool->lock();
    return quillo_core::database_migrations::get_setting_flag(*reader, "skip_rejected", false);
}

// The class of a failed read, from the reason the file cannot be opened
// now; a file that opens failed for some other reason.
IoClass read_failure_class(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return IoClass::of(errno);
    ::close(fd);
    return IoClass::Other;
}

// Who holds the identifier now, in committed rows: a reader answers and the
// writer stays free for the photos being stored. None when no row holds it;
// a failed read is an error.
quillo_core::Result<std::optional<store::ImageHolder>> identifier_holder(const AnalysisContext& state,
                                                                         std::string_view lr_id) {
    auto reader = state.read_pool->lock();
    return store::find_holder(*reader, lr_id);
}

std::optional<std::string> quick_sig(const std::string& path) {
    return scan::sidecar_sig_of(scan::file_stat_quick(path));
}

}  // namespace

bool ingest_one(const AnalysisContext& state, std::string_view catalog, std::int64_t session_id,
                const scan::IngestItem& item, std::string_view label, IngestBreaker& breaker, PersistLane* lane) {
    using Clock = std::chrono::steady_clock;
    const std::string& path = item.path;
    // The stored path is text; the file is opened by its exact bytes.
    const std::string file = quillo_core::path_text::path_bytes(path);

    // 1. The identifier must not be another source's photo (a row whose
    // source is NULL counts as held by ""). A failed read finds none.
    const auto held = identifier_holder(state, item.lr_id);
    std::optional<store::ImageHolder> holder;
    if (held && *held && (*held)->catalog != catalog) holder = **held;
    if (holder) {
        fmt::print(stderr, "[quillo] source ingest {}: lr_id {} already held by {} ({})\n", path, item.lr_id,
                   debug_quoted(holder->catalog), holder->lr_path);
        const std::string detail = fmt::format("{} already belongs to source \"{}\" ({})", item.lr_id,
                                               holder->catalog, holder->lr_path);
        record_skip_detail(state, catalog, item.lr_id, "id_collision", label, path, detail);
        return false;
    }

    // 2. A photo rejected in its sidecar is skipped without reading the file.
    const fs::path sidecar = xmp::sidecar_path(file);
    const bool skip_rejected = skip_rejected_on(state);
    if (skip_rejected && xmp::read_rating_label_reject(sidecar).reject) {
        record_skip_detail(state, catalog, item.lr_id, "rejected", label, path, std::nullopt);
        return false;
    }

    // 3-4. Read; a failure counts towards the source's breaker.
    const auto acquire_start = Clock::now();
    auto read = quillo_core::raw_read::read_for_analysis(file);
    if (!read) {
        const std::string err = read.error().to_string();
        fmt::print(stderr, "[quillo] source ingest read {}: {}\n", path, err);
        record_skip_detail(state, catalog, item.lr_id, "read_error", label, path, err);
        if (auto trip = breaker.record_failure(read_failure_class(file), err)) {
            quillo_core::applog::durable(fmt::format(
                "INGEST BREAKER — {} échecs de lecture consécutifs sur {} ({}). La source est en panne, pas les "
                "fichiers.",
                trip->count, debug_quoted(catalog), err));
            halt_batch(state, trip->halted_value(),
                       "L'analyse s'arrête au lieu de dérouler des milliers d'échecs identiques : c'est la source "
                       "qui ne répond plus, pas les photos qui sont abîmées.");
        }
        return false;
    }
    breaker.record_success();
    const std::vector<std::uint8_t>& bytes = read->bytes;

    // 5. Facts and cull signals; a reject flag embedded in the file counts too.
    is::PhotoMeta meta = is::metadata_from_bytes(bytes, path);
    std::optional<std::int32_t> exif_rating;
    if (meta.rating) exif_rating = static_cast<std::int32_t>(*meta.rating);
    const xmp::CullSignals cull = xmp::read_cull_signals(file, bytes, exif_rating);
    if (skip_rejected && cull.reject) {
        record_skip_detail(state, catalog, item.lr_id, "rejected", label, path, std::nullopt);
        return false;
    }

    // 6. Pixels: DxO's rendering of the latest edit, else the file decoded.
    AcquiredFrame frame;
    IngestIdentity identity;
    DxoLookup lookup = dxo_lookup(state, path, true);
    DxoRendering* dxo = std::get_if<DxoRendering>(&lookup);
    if (dxo) {
        frame.rgba = std::move(dxo->pixels);
        frame.width = dxo->width;
        frame.height = dxo->height;
    } else {
        auto decoded = is::decode_image_bytes(bytes, path);
        if (!decoded) {
            const std::string err = decoded.error().message();
            fmt::print(stderr, "[quillo] source ingest decode {}: {}\n", path, err);
            const auto kind = decoded.error().kind;
            // A picture beyond the decoders' reach is told apart from a
            // damaged file: the user can export it smaller.
            const char* reason = kind == is::DecodeError::Kind::PsdNoComposite ? "no_composite"
                                 : kind == is::DecodeError::Kind::TooLarge      ? "too_large"
                                                                                : "decode_error";
            record_skip_detail(state, catalog, item.lr_id, reason, label, path, err);
            return true;
        }
        frame.rgba = std::move(decoded->rgba);
        frame.width = decoded->width;
        frame.height = decoded->height;
    }

    // 7. Acquisition time: from the read to the pixels in memory.
    const auto acquire_ms = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - acquire_start).count());

    // 8. A position set in the sidecar wins over the file's own.
    if (auto gps = xmp::read_gps(sidecar)) {
        meta.lat = static_cast<float>(gps->first);
        meta.lon = static_cast<float>(gps->second);
    }

    // 9-10. Signatures and what is known of the file.
    identity.sidecar_sig = quick_sig(sidecar.string());
    identity.pixel_sig = quillo_core::pixel_sig::pixel_sig(bytes);
    if (auto dop = quillo_core::dop::find_dop(file)) identity.dop_sig = quick_sig(dop->string());
    identity.file_mtime = static_cast<std::int64_t>(item.mtime);
    identity.file_size = static_cast<std::int64_t>(item.size);
    identity.file_ino = static_cast<std::int64_t>(item.ino);
    identity.rel_dir = item.rel_dir;
    identity.path = path;
    identity.seen_new = held && !*held;
    if (dxo) {
        identity.dxo_variant = dxo->variant;
        identity.dxo_preview_sig = dxo->preview_sig;
        identity.frame_geometry = quillo_core::vantor_link::Geometry{
            dxo->crop[0], dxo->crop[1], dxo->crop[2], dxo->crop[3], static_cast<int>(dxo->rotation), 0.0f};
        identity.frame_w = frame.width;
        identity.frame_h = frame.height;
        identity.dxo_pending = dxo->pending;
        // A thumbnail-size rendering is analysed with a lower size floor.
        identity.dxo_provisional = dxo->from_thumbnails;
    }

    // 11-12. The frame goes down the ingest road.
    frame.meta = std::move(meta);
    frame.rating = cull.rating;
    frame.color_label = cull.colour;
    std::vector<std::uint8_t>().swap(read->bytes);  // the file's bytes are no longer needed
    const std::uint32_t min_size =
        identity.dxo_variant && identity.dxo_provisional ? kFileMinSizeProvisionalDxo : kFileMinSize;
    WriteBehind behind;
    if (lane)
        behind = {lane, [catalog = std::string(catalog), session_id, item, label = std::string(label),
                         &breaker](const AnalysisContext& again) {
                      (void)ingest_one(again, catalog, session_id, item, label, breaker);
                  }};
    ingest_frame(state, catalog, session_id, item.lr_id, std::move(frame), std::move(identity), min_size, item.rel_dir,
                 acquire_ms, std::nullopt, {}, std::move(behind));
    return false;
}

void ensure_independent_catalog(const AnalysisContext& state) {
    auto w = state.writer->lock();
    auto exists = w->query_row("SELECT COUNT(*) > 0 FROM catalogs WHERE name = ?", db::params(kIndependentCatalog));
    if (exists && *exists && (*exists)->boolean(0)) return;
    quillo_core::best_effort(w->execute("INSERT INTO catalogs (name, path, kind) VALUES (?, '', 'independent')",
                                        db::params(kIndependentCatalog)),
                             "independent files: catalog row not stored");
}

void independent_files_worker(const AnalysisContext& state, IndependentImport& import) {
    const std::uint64_t total = import.items.size();
    for (;;) {
        if (runner_checkpoint(state, import.seq) != RunnerStep::run) return;
        const std::size_t index = import.next.fetch_add(1);
        if (index >= import.items.size()) return;
        const scan::IngestItem& item = import.items[index];
        ingest_one(state, kIndependentCatalog, import.session_id, item, kIndependentLabel, import.breaker);

        // Whether the photo is now stored, and with boxes.
        bool stored = false;
        bool has_box = false;
        {
            // The photo's write is committed by now: a reader sees it.
            auto reader = state.read_pool->lock();
            auto id = store::find_image_id(*reader, item.lr_id);
            if (id && *id) {
                stored = true;
                auto boxes = store::has_detections(*reader, **id);
                has_box = boxes && *boxes;
            }
        }
        if (stored) {
            if (!import.source_ensured.exchange(true)) ensure_independent_catalog(state);
            if (!has_box)
                record_skip_detail(state, kIndependentCatalog, item.lr_id, "no_detection", kIndependentLabel, item.path,
                                   item.path);
        }

        // Progress. Workers finish out of order: the counts never go back.
        const std::uint64_t done = import.done.fetch_add(1) + 1;
        const std::uint64_t now = unix_secs_now();
        state.identify->processing_progress.with(
            [&](ProcessingProgress& p) { p.advance(done, total, item.path, now); });
        state.batches->batch.with([&](BatchState& b) {
            if (b.seq == import.seq) b.done = std::max(b.done, done);
        });
    }
}

}  // namespace quillo_tauri::server
