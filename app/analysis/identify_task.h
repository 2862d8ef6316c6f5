// The background task of one photo the Lightroom Classic plug-in pushed
// through /identify: it stores the photo and all its detector boxes in one
// transaction (the persist step), then names the species of the boxes from
// the stored thumbnail (the species step). The route answers the plug-in
// without waiting for it.
//
// Two semaphores bound how many tasks are in each step at once (4 persist
// steps, 3 species steps), and the stall watchdog sees every task's stage.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/analysis/ingest_types.h"
#include "core/inference/detector.h"
#include "core/sync/semaphore.h"
#include "core/sources/vantor_link.h"
#include "app/analysis/analysis_context.h"

namespace quillo_tauri::server {

class IngestTracker;

// What the route hands to the task.
struct IdentifyJob {
    std::string lr_id;
    std::vector<std::uint8_t> image;  // the JPEG the plug-in sent
    // The RGBA frame the detector decoded, when it ran.
    std::optional<quillo_core::inference::RgbaImage> frame;
    // Every detector box, whatever its confidence.
    std::vector<quillo_core::inference::Detection> boxes;
    bool has_boxes = false;

    // The form's values.
    std::optional<std::array<double, 5>> lr_crop;  // left, top, right, bottom, straighten
    std::optional<float> lat;
    std::optional<float> lon;
    std::optional<std::string> country;
    std::optional<std::string> city;
    std::optional<std::string> location;
    std::optional<std::string> state;
    std::optional<std::string> iso_country_code;
    std::optional<std::int32_t> rating;
    std::optional<std::string> color_label;
    std::optional<bool> edited;
    std::optional<std::string> captured_at;
    std::optional<std::string> path;
    Gear gear;
    std::optional<std::string> develop_sig;
    bool force = false;

    // The plug-in's catalog (name and file) when the route read the
    // request, and the photo's preview digest found in it. The photo is
    // filed under this catalog, whichever one the plug-in names by the
    // time the task stores it.
    std::optional<std::string> catalog;
    std::optional<std::string> catalog_path;
    std::optional<std::string> preview_digest;
    // "master", "raw" or "preview".
    std::string acquisition_bucket = "preview";
    // Held until the task ends; none when the route went on without one.
    std::optional<quillo_core::sync::Semaphore::Permit> ingest_permit;
};

// Starts the task on a thread of its own and returns at once (true). The
// task holds a copy of the state until it ends. False once the program is
// quitting (`IngestTasks::closed`): the photo was not taken in and the job
// is dropped with its permit.
[[nodiscard]] bool spawn_identify_task(const AnalysisContext& state, IdentifyJob job);

// The whole task on the calling thread.
void run_identify_task(const AnalysisContext& state, IdentifyJob job);
// The same, for a task registered before it was handed to its thread.
void run_identify_task(const AnalysisContext& state, IdentifyJob job, IngestTracker tracker);

struct PersistOutcome {
    bool stored = false;             // the transaction committed
    bool thumbnail_written = false;  // a new thumbnail was written
};

// The persist step: thumbnail, frame facts and geometry, then the photo,
// its boxes, its place and its frame columns in one transaction. Any
// failed statement rolls the whole photo back.
PersistOutcome persist_identify_step(const AnalysisContext& state, const IdentifyJob& job);

}  // namespace quillo_tauri::server
