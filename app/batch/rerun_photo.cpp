/*
 * Takes a batch's photos one by one from a list shared by several threads, runs the detector on
 * each stored thumbnail and swaps the undecided boxes for the new ones in one transaction, then
 * has them named. The frame decoded once serves both the detector and the naming. Detector,
 * species identification and inference are checked before the first write, so a halt or a failed
 * run leaves the stored boxes as they were. Keyword removals of a RESET leave only after the
 * commit. How a photo ended decides whether it gets a resume mark.
 */
#include "app/batch/rerun_photo.h"

#include <chrono>
#include <iostream>

#include <fmt/format.h>

#include "app/analysis/batch_halt.h"
#include "app/analysis/persist.h"
#include "app/analysis/skip_log.h"
#include "app/batch/batch_resume.h"
#include "app/batch/batch_state.h"
#include "app/batch/dispatch.h"
#include "app/batch/plugin_link.h"
#include "app/classify/classify_image.h"
#include "app/images/thumb_cache.h"
#include "app/models/detector_slot.h"
#include "app/runtime/journal.h"
#include "app/runtime/perf.h"
#include "app/taxonomy/taxonomy_slot.h"
#include "core/keywords/naming.h"
#include "core/keywords/removal_planning.h"
#include "core/store/detections.h"
#include "core/store/images.h"
#include "core/support/applog.h"
#include "core/support/atomic_file.h"

namespace quillo_tauri::server {

namespace inference = quillo_core::inference;
namespace store = quillo_core::store;
using quillo_core::Result;
using quillo_core::applog::durable;
using Clock = std::chrono::steady_clock;

namespace {

// Measured on the steady clock, so a change of the system time cannot make a duration negative.
double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

// Tells the worker what to do next: `done` earns a resume mark, `not_done` only advances the
// progress, and `halted` ends the worker without counting the photo.
enum class PhotoEnd {
    done,      // handled: marked done
    not_done,  // a write failed or the detector erred: a resumed batch takes it again
    halted,    // the batch was halted on this photo, which stays undone
};

// Writer wait and hold over a photo's steps, for its persistence line.
struct WriterTimes {
    double wait_ms = 0;
    // Also takes in the whole naming call, so 12 ms under the writer and 300 ms of naming are
    // logged as ms=312.0.
    double hold_ms = 0;
};

// Carries out the keyword removals of a RESET once its transaction has
// committed. A pool started without a delivery (tests) logs what it would
// have removed, so nothing is dropped silently.
void deliver_reset_keywords(const RerunJob& job, const quillo_core::keywords::KwAction& plan) {
    if (job.deliver) {
        job.deliver(plan);
        return;
    }
    durable(fmt::format("RESET — {}: {} keyword(s) to remove, no delivery to the photo's source", plan.lr_id,
                        plan.remove_names.size() + plan.remove_paths.size()));
}

// The wrappers point into the caller's list; copying the boxes gives a result that no longer
// depends on it.
std::vector<inference::Detection> as_boxes(
    const std::vector<std::reference_wrapper<const inference::Detection>>& kept) {
    std::vector<inference::Detection> out;
    out.reserve(kept.size());
    for (const auto& d : kept) out.push_back(d.get());
    return out;
}

// Replace step (with RESET first when asked) in one transaction. The
// keyword plan of a RESET, when one was made.
Result<std::optional<quillo_core::keywords::KwAction>> replace_step(const BatchContext& state, const RerunJob& job,
                                                                    quillo_core::db::Connection& conn,
                                                                    std::int64_t image_id, const std::string& lr_id,
                                                                    const std::vector<inference::Detection>& fresh) {
    // An early return through TRY drops the transaction uncommitted, so a failed replacement also
    // undoes the RESET before it, and no keyword plan gets out.
    auto tx = TRY(quillo_core::db::Transaction::begin(conn));
    std::optional<quillo_core::keywords::KwAction> plan;
    if (job.reset) {
        static const quillo_core::keywords::NamingMirrors kDefaults;
        // Must come before the replacement: once the old decisions and refused zones are
        // forgotten, they can no longer filter out fresh boxes. Without naming settings in the
        // job, default ones are used.
        plan = TRY(reset_photo_decisions(state, job.naming ? *job.naming : kDefaults, conn, image_id, lr_id));
    }
    // Finds this transaction open and joins it, leaving the commit to the line below.
    TRY(rerun_replace_detections(state, conn, image_id, fresh));
    TRY(tx.commit());
    return plan;
}

PhotoEnd rerun_one(const BatchContext& state, RerunJob& job, const RerunPhoto& photo) {
    const std::string& lr_id = photo.lr_id;
    const auto path = images::thumb_read_path(state.thumbnails_dir, lr_id, photo.thumbnail_path);
    auto bytes = quillo_core::read_file(path);
    if (!bytes) {
        std::cerr << fmt::format("[quillo] rerun read {} ({}): {}\n", lr_id, path.string(), bytes.error().to_string());
        // An unreadable thumbnail counts as done: its boxes stay untouched and a resumed batch
        // does not try it again. A failed decode ends the same way.
        return PhotoEnd::done;
    }
    const auto decode_start = Clock::now();
    auto frame = inference::decode_jpeg_bytes(
        std::span(reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size()));
    const double decode_ms = ms_since(decode_start);
    if (!frame) {
        std::cerr << fmt::format("[quillo] rerun decode {}: {}\n", lr_id, frame.error().to_string());
        return PhotoEnd::done;
    }
    // Replacing with what no detector found would erase boxes.
    if (!detector_available(state)) {
        halt_batch_of(state, job.seq, "detector_off",
                      "L'analyse s'arrête : le détecteur n'est pas chargé, elle effacerait des zones sans en retrouver "
                      "aucune.");
        return PhotoEnd::halted;
    }
    std::shared_ptr<inference::ModelSession> session;
    {
        // The lock covers only the copy of the pointer. The shared ownership keeps the session
        // alive through the inference even if the slot changes meanwhile, and other threads can
        // read the slot during that time.
        std::lock_guard lock(state.detector_slot->mu);
        session = state.detector_slot->session;
    }
    std::vector<inference::Detection> fresh;
    if (session) {
        const auto infer_start = Clock::now();
        auto found = inference::run_rtdetr_sync(*session, frame->rgba, frame->width, frame->height);
        perf_log(*state.perf, fmt::format("stage=rtdetr lr_id={} px={}x{} decode_ms={:.1f} infer_ms={:.1f}", lr_id,
                                          frame->width, frame->height, decode_ms, ms_since(infer_start)));
        if (!found) {
            // One failed run is no evidence the animals left: the boxes stay.
            std::cerr << fmt::format("[quillo] rerun rtdetr {}: {}\n", lr_id, found.error().to_string());
            record_skip_detail(state, photo.catalog, lr_id, "detector_error", "rerun", path.string(),
                               found.error().to_string());
            return PhotoEnd::not_done;
        }
        fresh = std::move(*found);
    }
    // Replacing without naming would leave unnamed boxes where species were found.
    if (!species_id_available(state)) {
        halt_batch_of(state, job.seq, "species_id_off",
                      "L'analyse s'arrête au lieu de continuer sans identification : elle remplacerait des espèces déjà "
                      "trouvées par des zones sans nom.");
        return PhotoEnd::halted;
    }

    WriterTimes times;
    std::optional<quillo_core::keywords::KwAction> plan;
    {
        const auto wait_start = Clock::now();
        // The lookup and the replacement share one hold of the writer. The block ends it before
        // the keyword delivery and the naming, so neither runs under this lock.
        auto w = state.writer->lock();
        times.wait_ms += ms_since(wait_start);
        const auto hold_start = Clock::now();
        auto id = store::find_image_id(*w, lr_id);
        if (!id) {
            record_skip_detail(state, photo.catalog, lr_id, "db_error", "rerun", path.string(),
                               id.error().to_string());
            return PhotoEnd::not_done;
        }
        // A photo deleted meanwhile has nothing left to replace.
        if (!*id) return PhotoEnd::done;
        auto replaced = replace_step(state, job, *w, **id, lr_id, fresh);
        times.hold_ms += ms_since(hold_start);
        if (!replaced) {
            w.release();
            record_skip_detail(state, photo.catalog, lr_id, "db_error", "rerun", path.string(),
                               replaced.error().to_string());
            return PhotoEnd::not_done;
        }
        plan = std::move(*replaced);
    }
    // Reached only once the boxes are committed as forgotten; sending the removals earlier could
    // take keywords off a photo whose RESET then rolled back.
    if (plan) deliver_reset_keywords(job, *plan);

    // Tests the detector's raw list, not what was stored: if 2 boxes were found and both overlap
    // preserved ones, naming still runs.
    if (!fresh.empty()) {
        const auto start = Clock::now();
        auto outcome =
            classify_image_rgba_outcome(state, lr_id, frame->rgba, frame->width, frame->height, std::nullopt,
                                        decode_ms, "rerun");
        times.hold_ms += ms_since(start);
        // By now the new boxes are committed. `not_done` withholds the resume mark, so a resumed
        // batch goes through the whole photo again; any other outcome counts as done.
        if (outcome == ClassifyOutcome::rolled_back) {
            record_skip_detail(state, photo.catalog, lr_id, "db_error", "rerun", path.string(),
                               "identification not stored");
            return PhotoEnd::not_done;
        }
    }
    perf_log(*state.perf, fmt::format("stage=persist lr_id={} db_wait_ms={:.1f} ms={:.1f}", lr_id, times.wait_ms,
                                      times.hold_ms));
    return PhotoEnd::done;
}

}  // namespace

void rerun_worker(const BatchContext& state, RerunJob& job) {
    for (;;) {
        // Workers of a batch that was cancelled or replaced never write into the next one.
        if (runner_checkpoint(state, job.seq) != RunnerStep::run) return;
        // Each index goes to one worker only. `next` may pass the end of the list: with 5 photos
        // and 3 workers it can reach 8, hence a test with >= rather than equality.
        const std::uint64_t index = job.next.fetch_add(1);
        if (index >= job.photos.size()) return;
        const RerunPhoto& photo = job.photos[index];
        const PhotoEnd end = rerun_one(state, job, photo);
        if (end == PhotoEnd::halted) {
            job.halts.fetch_add(1);
            return;
        }
        // A batch without a resume key stores no marks. A mark that fails is counted and logged,
        // but the photo still goes on the `finished` list.
        if (end == PhotoEnd::done && job.resume_key) {
            auto w = state.writer->lock();
            if (auto marked = batch_resume::mark_done(*w, *job.resume_key, photo.lr_id); !marked) {
                job.unmarked.fetch_add(1);
                durable("[batch] rerun: " + marked.error().to_string());
            }
        }
        if (end == PhotoEnd::done) {
            std::lock_guard lock(job.finished_mu);
            job.finished.push_back(photo.lr_id);
        }
        // Counts photos gone through, including those to be taken again: 10 photos with one
        // detector error give done = 10 but 9 entries in `finished`.
        const std::uint64_t done = job.done.fetch_add(1) + 1;
        note_server_run_progress(state, done, job.total, photo.lr_id);
        state.batches->batch.with([&](BatchState& b) {
            // The active batch may have changed since the checkpoint; without this test, the next
            // batch would show this pool's count.
            if (b.seq == job.seq) b.done = done;
        });
        perf_mark_photo_done(*state.perf);
    }
}

Result<> rerun_replace_detections(const BatchContext& state, quillo_core::db::Connection& conn, std::int64_t image_id,
                                  const std::vector<inference::Detection>& fresh) {
    std::optional<quillo_core::db::Transaction> own;
    // Opened only when the caller has none, so the deletion, the new rows, the stamp and the
    // journal entry stand or fall together either way.
    if (!conn.in_transaction()) own.emplace(TRY(quillo_core::db::Transaction::begin(conn)));
    auto lr_id = TRY(store::image_lr_id(conn, image_id));
    // Stays 0 when the photo has no `lr_id` or no session is found for it.
    std::int64_t session = 0;
    if (lr_id)
        if (auto s = TRY(store::image_session_id(conn, *lr_id))) session = *s;
    const auto kept = as_boxes(fresh_boxes_not_over_preserved(conn, image_id, fresh));
    TRY(store::delete_replaceable_detections(conn, image_id));
    std::vector<store::NewDetection> rows;
    rows.reserve(kept.size());
    for (const auto& d : kept) {
        store::NewDetection row;
        // Corners become origin and size: x1 = 120 and x2 = 300 are stored as x = 120, w = 180.
        row.bbox_x = d.x1;
        row.bbox_y = d.y1;
        row.bbox_w = d.x2 - d.x1;
        row.bbox_h = d.y2 - d.y1;
        row.animal_class = d.className;
        row.focus_label = "unknown";
        row.rtdetr_confidence = d.confidence;
        rows.push_back(std::move(row));
    }
    TRY(store::insert_detections(conn, image_id, session, rows));
    // Runs even with no rows to insert, so a photo where nothing was found still counts as
    // analysed.
    TRY(store::stamp_analysed_now(conn, image_id));
    // A missing journal entry fails the whole replacement, so boxes never change without their
    // change being recorded.
    if (!journal::record_change_for_image(conn, *state.journal_writes, image_id,
                                          journal::ChangeKind::detections_changed))
        return quillo_core::fail("journal entry of photo {} not written", image_id);
    if (own) TRY(own->commit());
    return {};
}

Result<std::optional<quillo_core::keywords::KwAction>> reset_photo_decisions(
    const BatchContext& state, const quillo_core::keywords::NamingMirrors& naming, quillo_core::db::Connection& conn,
    std::int64_t image_id, const std::string& lr_id) {
    const auto boxes = TRY(store::detection_ids_of_image(conn, image_id));
    std::optional<quillo_core::keywords::KwAction> plan;
    // With no boxes there are no keywords to plan for and the result stays empty, but the refused
    // zones are still forgotten below.
    if (!boxes.empty()) {
        const std::string lang = quillo_core::keywords::keyword_lang(naming);
        const auto detail = quillo_core::keywords::keyword_detail(naming);
        // Held until the plan is made, because `taxonomy` points straight into the shared slot.
        // With no taxonomy loaded, planning receives a null pointer.
        std::lock_guard lock(state.taxonomy->mu);
        auto* taxonomy = state.taxonomy->db ? &*state.taxonomy->db : nullptr;
        plan = TRY(quillo_core::keywords::plan_revert_boxes(conn, boxes, taxonomy, lang, detail)).first;
    }
    // Comes after the plan, which is worked out from the ids of boxes that this call removes.
    TRY(store::forget_photo_boxes(conn, image_id, lr_id));
    if (!journal::record_change_for_image(conn, *state.journal_writes, image_id,
                                          journal::ChangeKind::detections_changed))
        return quillo_core::fail("journal entry of photo {} not written", image_id);
    durable(fmt::format("RESET (re-analyse from scratch) — {}: {} box(es) and every deleted zone forgotten{}", lr_id,
                        boxes.size(), plan ? ", their keywords removed" : ""));
    return plan;
}

}  // namespace quillo_tauri::server
