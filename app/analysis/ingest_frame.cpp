/*
 * Takes one acquired photo frame through location and size gates, detection, thumbnail, country,
 * box scores and species naming, then stores the result. Control runs straight down ingest_frame,
 * and each early return gives an IngestEnd naming where the photo stopped. A new photo whose
 * species are already named can be handed to a write-behind lane, which gets a closure for the
 * closing steps. Any other photo is stored on the calling thread and may still use the frame for
 * species afterwards. The frame's pixel buffer goes back to its owner on every exit.
 */
#include "app/analysis/ingest_frame.h"

#include <fmt/format.h>

#include "app/analysis/detect.h"
#include "app/analysis/diag_dump.h"
#include "app/classify/bounded.h"
#include "app/classify/classify_context.h"
#include "app/runtime/settings_mirrors.h"
#include "app/analysis/gates.h"
#include "app/analysis/persist_frame.h"
#include "app/analysis/place.h"
#include "app/analysis/quality.h"
#include "app/analysis/skip_log.h"
#include "app/analysis/stage_clock.h"
#include "app/analysis/thumbnail.h"
#include "app/runtime/perf.h"
#include "core/decode/image_source.h"
#include "core/places/country_index.h"
#include "core/sources/scan_log.h"

namespace quillo_tauri::server {

namespace {

// A tag from the caller wins over anything derived. The path is tested before the extension
// because ext is empty when there is no path, and such a photo counts as "preview".
std::string settle_acquisition_tag(const std::optional<std::string>& tag, const std::optional<std::string>& path,
                                   std::string_view ext) {
    if (tag) return *tag;
    if (!path) return "preview";
    return quillo_core::image_source::is_raw_ext(ext) ? "raw" : "master";
}

std::string_view acquisition_perf_label(std::string_view tag) {
    if (tag == "master") return "source_acq_file";
    if (tag == "raw") return "source_acq_raw";
    // Any tag other than the two above lands here, including one the caller made up.
    return "source_acq_rendered";
}

// The source's acquisition time, under the label of what it read.
void log_acquisition(PerfStore& perf, std::string_view tag, std::uint64_t acquire_ms, std::string_view lr_id) {
    perf_log(perf, fmt::format("stage={} ms={} lr_id={}", acquisition_perf_label(tag), acquire_ms, lr_id));
}

// The photo's line in the scan log and its total time, acquisition included.
void log_ingested(PerfStore& perf, std::string_view lr_id, std::uint64_t acquire_ms, double infer_ms,
                  std::size_t box_count, double identify_ms, StageClock::time_point start) {
    // The casts drop the fraction, so 12.9 ms is written as 12; the perf lines below keep one
    // decimal.
    quillo_core::scan_log(fmt::format("ingest {} acquire={}ms rtdetr={}ms bioclip={}ms dets={}", lr_id, acquire_ms,
                                      static_cast<std::uint64_t>(infer_ms), static_cast<std::uint64_t>(identify_ms),
                                      box_count));
    perf_log(perf, fmt::format("stage=species ms={:.1f} lr_id={}", identify_ms, lr_id));
    // The clock starts after acquisition, so that time is added here: 250.0 ms since start and 40
    // ms of acquiring give 290.0.
    perf_log(perf, fmt::format("stage=source_total ms={:.1f} lr_id={}",
                         stage_ms_since(start) + static_cast<double>(acquire_ms), lr_id));
}

}  // namespace

Gear Gear::from_meta(const quillo_core::image_source::PhotoMeta& meta) {
    // The values are matched by position, so their order must stay in step with Gear's.
    return Gear{meta.focal_mm,    meta.camera_make, meta.camera_model, meta.camera_serial,
                meta.lens,        meta.iso,         meta.aperture,     meta.shutter_speed};
}

namespace {

// The analysis dump of a photo read from one of the program's own sources.
void dump_source_analysis(const AnalysisContext& state, std::string_view lr_id, const AcquiredFrame& frame,
                          const IngestIdentity& identity, std::string_view source_path, const std::string& pixels,
                          const Detected& detected) {
    DiagRecord r;
    r.tag = "source";
    r.lr_id = std::string(lr_id);
    if (identity.path) r.source_file = std::filesystem::path(*identity.path);
    // Needs state.mirrors to be set; ingest_frame checks that before calling.
    r.keep_threshold = state.mirrors->rtdetr_min_confidence.get();
    r.pixel_source = pixels.empty() ? "source" : pixels;
    r.source_path = std::string(source_path);
    r.frame = frame.rgba;
    r.frame_w = frame.width;
    r.frame_h = frame.height;
    r.boxes = detected.boxes;
    // The dump runs before the species pass, so it does its own species lookup, and only when
    // there are boxes.
    if (!detected.boxes.empty())
        r.best_species = diag_bioclip_top(ClassifyContext(state), frame.rgba, frame.width, frame.height,
                                          detected.boxes, r.keep_threshold);
    diag_dump_analysis(diag_dump_dir(state.thumbnails_dir), r);
}

}  // namespace

IngestEnd ingest_frame(const AnalysisContext& state, std::string_view catalog, std::int64_t session_id,
                       std::string_view lr_id, AcquiredFrame frame, IngestIdentity identity, std::uint32_t min_size,
                       std::string_view fallback_path, std::uint64_t acquire_ms,
                       std::optional<std::string> acquisition_tag, ClassifyFrameProvider classify_frame_provider,
                       WriteBehind behind, CommitWithPhoto* with_photo) {
    // Every stage reads the frame on this thread; none keeps it past the
    // return.
    struct GiveBack {
        // A reference to ingest_frame's own parameter. Being the first local declared, the guard
        // is destroyed last, after every later local that might still refer to the pixels.
        AcquiredFrame& frame;
        ~GiveBack() {
            if (frame.give_back_to) *frame.give_back_to = std::move(frame.rgba);
        }
    } give_back{frame};
    // 1. Location gate.
    auto point = quillo_core::geo::mappable_pair(frame.meta.lat, frame.meta.lon);
    // Taken before the gates, so the logged total includes them.
    auto start = StageClock::now();
    std::string_view skip_path = identity.path ? std::string_view(*identity.path) : fallback_path;
    std::string ext = identity.path ? quillo_core::image_source::ext_of(*identity.path) : std::string();

    // 2-3. Size and blank-frame gates.
    if (!frame_passes_gates(state, catalog, lr_id, frame, ext, min_size, skip_path)) return IngestEnd::gated;

    // 4. Acquisition label.
    std::string tag = settle_acquisition_tag(acquisition_tag, identity.path, ext);
    // Reached only by frames that passed the gates, so a gated photo leaves no acquisition line.
    log_acquisition(*state.perf, tag, acquire_ms, lr_id);

    // 5. Detection.
    Detected detected = detect_animals(state, frame, lr_id);
    // Ends the photo before any thumbnail or row is made. A detector that ran and found nothing is
    // a different case and carries on with zero boxes.
    if (detected.unavailable) {
        record_skip_detail(state, catalog, lr_id, *detected.unavailable, kSourceSkipLabel, skip_path,
                           detected.unavailable_detail);
        // The reason text picks the result, so this literal must match the one detect_animals
        // sets; any other reason counts as a failure.
        return detected.unavailable == "detector_not_loaded" ? IngestEnd::no_detector : IngestEnd::detector_failed;
    }
    if (!identity.own_analysis_dump && state.mirrors && state.mirrors->diag_dump.get())
        dump_source_analysis(state, lr_id, frame, identity, skip_path, tag, detected);

    // 7. Thumbnail.
    ThumbnailWrite thumbnail = make_thumbnail(state, lr_id, frame);

    // 8. Gear.
    Gear gear = Gear::from_meta(frame.meta);

    // 9. Country.
    Country country = country_of_frame(state, frame, point, identity, lr_id);

    // 10. Box quality.
    BoxScores scores = score_boxes(*state.perf, frame, detected.boxes, lr_id);

    // 11. Species identification, before the photo is stored when it is new.
    SpeciesPass species =
        identify_before_store(state, lr_id, frame, detected, identity.seen_new, classify_frame_provider);

    // 12. One transaction for the photo, its boxes and its facts (and their
    // species, when named already).
    const bool named_new = identity.seen_new && species.names.has_value();
    // named_new is worked out first because identity and species.names are moved from here.
    StoreInput in{.catalog = std::string(catalog),
                  .session_id = session_id,
                  .lr_id = std::string(lr_id),
                  .rating = frame.rating,
                  .color_label = frame.color_label,
                  .captured_at = frame.meta.captured_at,
                  .identity = std::move(identity),
                  .point = point,
                  .country = std::move(country),
                  .gear = std::move(gear),
                  .boxes = detected.boxes,
                  .thumbnail_path = thumbnail.path,
                  .scores = std::move(scores),
                  .names = std::move(species.names)};
    // Both conditions matter: without names, the species step would need the frame after the
    // commit, and the frame is given back when this function returns.
    if (behind.lane && named_new) {
        // Written behind: the closing steps wait for the commit, and need
        // nothing of the frame.
        auto finish = [lr = std::string(lr_id), acquire_ms, infer_ms = detected.infer_ms,
                       box_count = detected.boxes.size(), species_ms = species.ms,
                       start](const AnalysisContext& state, const StoredFrame& stored) {
            // Species time leaves out the wait for the commit: 30 ms of naming plus 2 ms here logs
            // 32. The total still includes the wait, since it counts from the captured start.
            const auto t = StageClock::now();
            if (stored.named) fresh_names_committed(state, lr, stored.emptied_independent);
            log_ingested(*state.perf, lr, acquire_ms, infer_ms, box_count, species_ms + stage_ms_since(t), start);
        };
        // The input, thumbnail and closure are moved away, so nothing below may use them.
        behind.lane->hold(std::move(in), std::move(thumbnail), std::move(finish), std::move(behind.redo));
        // Tells the caller the photo was handed over, not that it has been committed.
        return IngestEnd::behind;
    }
    in.with_photo = with_photo;
    auto stored = persist_frame(state, in, thumbnail, skip_path);
    // Without a stored row there is no species step and no closing line.
    if (!stored) return IngestEnd::not_stored;
    // Returns the species time for the closing lines, and runs before the return because it reads
    // the frame.
    double identify_ms = identify_after_store(state, lr_id, frame, species, *stored, tag);

    // 13. Closing lines.
    log_ingested(*state.perf, lr_id, acquire_ms, detected.infer_ms, detected.boxes.size(), identify_ms, start);
    return IngestEnd::stored;
}

}  // namespace quillo_tauri::server
