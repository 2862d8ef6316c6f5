/*
 * Turns one catalog photo into pixels by trying several sources in turn, then hands the frame to
 * ingest_frame from worker threads. Each worker loops over a shared DirectWork: it checks that the
 * run may go on, claims an index from an atomic counter, acquires, ingests and publishes progress.
 * Pixel memory travels in a circle inside one thread: the kept buffer goes into the preview
 * decode, the answer takes it, and it comes back through give_back once the photo was analysed.
 * The buffers belong to one thread and need no lock, while the counters shared between threads are
 * atomics.
 */
#include "app/lightroom/direct_acquire.h"

#include <chrono>
#include <span>

#include <fmt/format.h>

#include "app/analysis/diag_dump.h"
#include "app/analysis/identify_session.h"
#include "app/analysis/ingest_frame.h"
#include "app/analysis/skip_log.h"
#include "app/batch/dispatch.h"
#include "app/batch/plugin_link.h"
#include "app/classify/bounded.h"
#include "app/images/display.h"
#include "app/models/detector_slot.h"
#include "app/runtime/perf.h"
#include "app/runtime/settings_mirrors.h"
#include "app/sources/sources_context.h"
#include "core/decode/image_source.h"
#include "core/decode/raw_read.h"
#include "core/inference/detector.h"
#include "core/sources/refresh_decision.h"
#include "core/text/text.h"

namespace quillo_tauri::server {

namespace fs = std::filesystem;
namespace lr = quillo_core::lrcat;
namespace is = quillo_core::image_source;
using images::PreviewOrient;
using Clock = std::chrono::steady_clock;

namespace {

std::uint32_t long_edge(std::uint32_t w, std::uint32_t h) { return std::max(w, h); }

// The ladder's running answer: the first good frame, else the first of the
// largest small ones. A frame it does not keep gives its memory back to the
// thread's buffers.
struct Ladder {
    // Must outlive the ladder: rejected and replaced frames put their memory back here, ready for
    // the next preview decode.
    AcquireBuffers& buffers;
    std::optional<AcquiredPixels> candidate;

    // True when `frame` is good and is the answer.
    bool offer(std::optional<is::DecodedFrame> frame, std::string_view tag, std::string label) {
        // A source that gave nothing leaves the candidate as it was, so the caller simply moves to
        // the next one.
        if (!frame) return false;
        if (frame->width == 0 || frame->height == 0) {
            buffers.give_back(std::move(frame->rgba));
            return false;
        }
        const std::uint32_t edge = long_edge(frame->width, frame->height);
        // The comparison is strict, so of two equal small frames the earlier source wins. With a
        // 640 candidate, another 640 frame is turned away, a 700 one replaces it and returns
        // false, and an 800 one replaces it and ends the climb.
        if (edge >= kDirectGoodEdge || !candidate || edge > long_edge(candidate->width, candidate->height)) {
            // The old pixels have to leave before the assignment below overwrites the candidate,
            // or their memory would be freed instead of reused.
            if (candidate) buffers.give_back(std::move(candidate->rgba));
            candidate = AcquiredPixels{std::move(frame->rgba), frame->width, frame->height, std::string(tag),
                                       std::move(label)};
            return edge >= kDirectGoodEdge;
        }
        buffers.give_back(std::move(frame->rgba));
        return false;
    }
};

PreviewOrient orient_of(const lr::PreviewEntry& e) {
    // An entry without an orientation is read as "AB", the same default the diagnostic record
    // uses.
    return PreviewOrient::from_lr_code(e.orientation.value_or("AB"));
}

// Decodes into the thread's frame buffer, which the answer takes.
std::optional<is::DecodedFrame> decode_preview(std::optional<std::span<const std::uint8_t>> bytes,
                                               PreviewOrient orient, AcquireBuffers& buffers) {
    if (!bytes) return std::nullopt;
    // The kept buffer is given up here. Its contents must not be read afterwards; the memory
    // returns through give_back.
    return images::decode_preview_rgba_bytes(*bytes, orient, std::move(buffers.frame));
}

std::optional<std::span<const std::uint8_t>> read_level(const fs::path& path, std::vector<std::uint8_t>& file) {
    // The returned span points into file, so it holds until that buffer is next read into or
    // resized. The ladder decodes it at once, before the next source reuses the buffer.
    if (!lr::read_preview_file(path, file)) return std::nullopt;
    return std::span<const std::uint8_t>(file);
}

std::uint64_t unix_now() {
    const auto s = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
    return s > 0 ? static_cast<std::uint64_t>(s) : 0;
}

// One diagnostic record of a photo; changes nothing that is stored.
void dump_diagnostics(DirectWork& work, const lr::LrcatPhoto& photo, const std::optional<lr::PreviewEntry>& entry,
                      const AcquiredPixels* pixels) {
    DiagRecord rec;
    rec.tag = "direct";
    rec.lr_id = photo.id_global;
    if (photo.path) rec.source_file = fs::path(*photo.path);
    // Without the settings mirrors the record falls back to a threshold of 0.5.
    rec.keep_threshold = work.state.mirrors ? work.state.mirrors->rtdetr_min_confidence.get() : 0.5f;
    // A photo without pixels still gets a record, labelled with its path or, failing that, its
    // global id. It ends here because the detector steps below need a frame.
    if (!pixels) {
        rec.pixel_source = "skip_no_pixels";
        rec.source_path = photo.path.value_or(photo.id_global);
        rec.orientation = "AB";
        diag_dump_analysis(work.diag_dir, rec);
        return;
    }
    rec.pixel_source = pixels->tag;
    rec.source_path = pixels->label;
    if (entry) {
        // The level is picked afresh from the entry and not taken from the ladder, so a preview
        // edge can stand in the record even when pixel_source names another source.
        if (auto level = images::pick_preview_level(work.companion, entry->uuid, entry->digest, kDirectWantedEdge))
            rec.preview_edge = level->size;
    }
    rec.orientation = entry ? entry->orientation.value_or("AB") : "AB";
    rec.frame = pixels->rgba;
    rec.frame_w = pixels->width;
    rec.frame_h = pixels->height;
    std::shared_ptr<quillo_core::inference::ModelSession> detector;
    if (work.state.detector_slot) {
        // The lock covers just the copy of the shared pointer. Inference then runs without
        // blocking others, and the copy keeps the session alive if the slot is given another one
        // meanwhile.
        std::lock_guard lock(work.state.detector_slot->mu);
        detector = work.state.detector_slot->session;
    }
    if (detector) {
        auto boxes = quillo_core::inference::run_rtdetr_sync(*detector, pixels->rgba, pixels->width, pixels->height);
        if (boxes) rec.boxes = std::move(*boxes);
    }
    // There is nothing to classify without boxes, which is the case with no detector loaded, a
    // failed detection or an empty result.
    if (!rec.boxes.empty())
        rec.best_species = diag_bioclip_top(work.state, pixels->rgba, pixels->width, pixels->height, rec.boxes,
                                            rec.keep_threshold);
    diag_dump_analysis(work.diag_dir, rec);
}

}  // namespace

void AcquireBuffers::give_back(std::vector<std::uint8_t> pixels) {
    // The decision goes by capacity, not size. A 1600 by 1067 RGBA frame takes 6,828,800 bytes and
    // is kept when the current buffer is smaller; a 6000 by 4000 one takes 96,000,000, exceeds the
    // 16,777,216 bound and is freed as the parameter goes out of scope.
    if (pixels.capacity() > kKeptBufferBytes || pixels.capacity() <= frame.capacity()) return;
    frame = std::move(pixels);
}

void AcquireBuffers::trim() {
    if (file.capacity() > kKeptBufferBytes) file = {};
    if (frame.capacity() > kKeptBufferBytes) frame = {};
}

std::optional<AcquiredPixels> lrcat_acquire_pixels(const fs::path& companion, const std::optional<lr::PreviewEntry>& entry,
                                                   const std::optional<std::string>& master_path, bool edited,
                                                   bool skip_small_images) {
    // These buffers last for this one call. The answer owns its pixels by move, so it stays valid
    // after they are gone.
    AcquireBuffers buffers;
    return lrcat_acquire_pixels(companion, entry, master_path, edited, skip_small_images, buffers);
}

std::optional<AcquiredPixels> lrcat_acquire_pixels(const fs::path& companion, const std::optional<lr::PreviewEntry>& entry,
                                                   const std::optional<std::string>& master_path, bool edited,
                                                   bool skip_small_images, AcquireBuffers& buffers) {
    // Holds the best small frame while the sources below are tried. An offer that returns true
    // ends the function at once; false means go on, whether the frame was missing, undecodable or
    // merely small.
    Ladder ladder{buffers, std::nullopt};
    // Whatever the answer, a file buffer grown past the bound is not kept.
    struct Trim {
        AcquireBuffers& b;
        ~Trim() { b.trim(); }
    } trim{buffers};
    // 1. The pyramid level fitting the wanted edge.
    if (entry) {
        // The level found may still be under 800 pixels or fail to decode; its frame then stays as
        // the candidate at most, and the next source is tried.
        if (auto level = images::pick_preview_level(companion, entry->uuid, entry->digest, kDirectWantedEdge)) {
            if (ladder.offer(decode_preview(read_level(level->path, buffers.file), orient_of(*entry), buffers),
                             "preview", level->path.string()))
                return std::move(ladder.candidate);
        }
    }
    // 2. The largest JPEG of the preview file.
    if (entry) {
        // Reads into the same file buffer as the level above, which is fine because those bytes
        // were already decoded and the candidate owns its own pixels.
        if (ladder.offer(decode_preview(lr::lrprev_largest_jpeg_in(companion, entry->uuid, entry->digest, buffers.file),
                                        orient_of(*entry), buffers),
                         "preview", fmt::format("lrprev:{}-{}.lrprev", entry->uuid, entry->digest)))
            return std::move(ladder.candidate);
    }
    // 3. The master file. An edited photo's master does not show the edit:
    // it serves only when a small preview would be skipped anyway.
    if (master_path && (!edited || skip_small_images)) {
        if (auto bytes = quillo_core::raw_read::read_for_analysis(fs::path(*master_path))) {
            // Unlike the preview sources, the master is decoded without the entry's orientation
            // and without the thread's frame buffer.
            auto frame = is::decode_image_bytes(bytes->bytes, *master_path);
            if (frame && ladder.offer(std::move(*frame), "master", *master_path)) return std::move(ladder.candidate);
        }
    }
    // 4. The small image kept with the catalog.
    if (entry) {
        // This value owns the bytes that the span below points to, so it has to stay in scope
        // until the decode is over.
        const auto jpeg = lr::root_pixels_jpeg(companion, entry->uuid, entry->digest);
        std::optional<std::span<const std::uint8_t>> bytes;
        if (jpeg) bytes = std::span<const std::uint8_t>(*jpeg);
        if (ladder.offer(decode_preview(bytes, orient_of(*entry), buffers), "rootpixels",
                         fmt::format("rootpixels.db:{}-{}", entry->uuid, entry->digest)))
            return std::move(ladder.candidate);
    }
    // No source reached the good edge: this is the largest small frame, or empty when none gave a
    // frame at all.
    return std::move(ladder.candidate);
}

is::PhotoMeta lrcat_direct_meta(const lr::LrcatPhoto& photo, const std::optional<std::string>& camera_make) {
    is::PhotoMeta m;
    m.focal_mm = photo.focal_mm;
    // A blank capture time is no time: stored as such it would fail the
    // photo's whole write.
    if (photo.capture_time && !quillo_core::taxonomy::trim_unicode(*photo.capture_time).empty())
        m.captured_at = photo.capture_time;
    // The maker comes from the caller, because the run reads makers in a query of their own, keyed
    // by local photo id.
    m.camera_make = camera_make;
    m.camera_model = photo.camera_model;
    m.lens = photo.lens;
    m.iso = photo.iso;
    m.aperture = photo.aperture;
    m.shutter_speed = photo.shutter;
    m.lat = photo.gps_lat;
    m.lon = photo.gps_lon;
    return m;
}

void direct_acquire_worker(DirectWork& work) {
    const SourcesContext& state = work.state;
    // This thread's memory for one photo after another; the ingest road
    // gives each frame's pixels back to it.
    AcquireBuffers buffers;
    for (;;) {
        // 1. Paused: wait; cancelled or replaced: stop.
        if (runner_checkpoint(state, work.run_id) != RunnerStep::run) return;
        // 2. Claim the next photo.
        const std::size_t k = work.next.fetch_add(1);
        // The fetch_add gives an index to one thread alone, and the counter runs past the end as
        // each worker finds nothing left. The pause and cancel check stands before the claim
        // because no other worker will ever take up an index already claimed.
        if (k >= work.photos.size()) return;
        const lr::LrcatPhoto& photo = work.photos[k];
        const auto claimed = Clock::now();
        if (work.before_photo) work.before_photo(photo);

        // 3-4. Its pixels.
        std::optional<lr::PreviewEntry> entry;
        // A photo missing from the index has no entry, which leaves the master file as its sole
        // possible source.
        if (auto it = work.previews.find(photo.id_local); it != work.previews.end()) entry = it->second;
        const bool edited = work.edited.contains(photo.id_local);
        std::optional<AcquiredPixels> pixels =
            lrcat_acquire_pixels(work.companion, entry, photo.path, edited, work.skip_small_images, buffers);

        // Such a photo counts as skipped here and as processed further down, so the progress still
        // reaches the total.
        if (!pixels) {
            // 5. Nothing to analyse.
            work.skipped.fetch_add(1);
            record_skip_detail(state, work.catalog, photo.id_global, "no_pixels", "lrcat",
                               photo.path.value_or(photo.id_global), std::nullopt);
            if (work.diag_dump) dump_diagnostics(work, photo, entry, nullptr);
        } else {
            // 6. Counted and timed.
            if (pixels->tag == "master") work.master_reads.fetch_add(1);
            const std::string bucket = quillo_core::acq_bucket_from_lrcat_tag(pixels->tag, photo.path);
            // Measured from the claim to the acquired pixels. The same value goes to the
            // performance log and, cut to whole milliseconds, to ingest_frame.
            const double ms =
                std::chrono::duration<double, std::milli>(Clock::now() - claimed).count();
            if (state.perf) perf_log(*state.perf, fmt::format("stage=lr_export_{} ms={:.1f} lr_id={}", bucket, ms,
                                                              photo.id_global));
            // Has to run before the pixels are moved into the frame below, and after the time was
            // taken so that the dump does not count as acquisition.
            if (work.diag_dump) dump_diagnostics(work, photo, entry, &*pixels);

            // 7. The ingest road.
            std::optional<std::string> maker;
            if (auto it = work.makers.find(photo.id_local); it != work.makers.end()) maker = it->second;
            AcquiredFrame frame;
            frame.meta = lrcat_direct_meta(photo, maker);
            // The pixels leave here by move; width and height are plain numbers and can still be
            // read from the old holder afterwards.
            frame.rgba = std::move(pixels->rgba);
            frame.color_label = photo.color_label;
            frame.rating = photo.rating;
            frame.width = pixels->width;
            frame.height = pixels->height;
            std::vector<std::uint8_t> analysed;
            // Points at a local of this iteration, which therefore has to be declared outside the
            // call and outlive it.
            frame.give_back_to = &analysed;
            IngestIdentity identity;
            identity.path = photo.path;
            // The prefix marks a signature made from a preview digest: digest ab12 is stored as
            // d:ab12. plan_direct_run compares against exactly this form to find changed previews,
            // so both places must change together.
            if (entry) identity.develop_sig = "d:" + entry->digest;
            identity.country = photo.place.country;
            identity.country_code = photo.place.country_code;
            identity.iptc_city = photo.place.city;
            identity.iptc_location = photo.place.location;
            identity.iptc_state = photo.place.state;
            identity.apply_iptc_place = true;
            identity.own_analysis_dump = true;
            (void)ingest_frame(state, work.catalog, work.session_id, photo.id_global, std::move(frame),
                               std::move(identity), kDirectGoodEdge, photo.id_global,
                               static_cast<std::uint64_t>(ms), bucket);
            // If nothing came back the capacity is zero and give_back returns without touching the
            // kept buffer.
            buffers.give_back(std::move(analysed));
        }

        // 8-9. Progress and the batch's counters.
        const std::uint64_t processed = work.processed.fetch_add(1) + 1;
        state.identify->processing_progress.with([&](ProcessingProgress& p) {
            // This count includes the photo just finished and those of an earlier attempt:
            // resuming with 40 done, the first photo here publishes 41 against the full total.
            p.max_index = processed;
            p.total = work.to_analyse;
            p.updated_at = unix_now();
        });
        const std::uint64_t skipped = work.skipped.load();
        const std::uint64_t masters = work.master_reads.load();
        state.batches->batch.with([&](BatchState& b) {
            // Another batch may have taken the slot while this photo was analysed; its counters
            // must not receive this run's numbers.
            if (b.seq != work.run_id) return;
            b.done = processed;
            b.skipped = skipped;
            b.master_reads = masters;
            // The two counters are read at different moments, and another worker may have raised
            // skipped before processed. With 41 and 3 this gives 38; if skipped is ahead it gives
            // 0 instead of wrapping around.
            b.sent = processed > skipped ? processed - skipped : 0;
        });
    }
}

}  // namespace quillo_tauri::server
