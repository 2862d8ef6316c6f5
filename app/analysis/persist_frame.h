// The persistence stage of the ingest road: everything the road learnt of a
// photo (its row, boxes with their scores, coordinates, place, file facts
// and its session's count) stored in one transaction on the writer, shared
// with the photos the other workers store meanwhile, then its thumbnail
// published. A photo is stored whole or not at all.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/analysis/ingest_types.h"
#include "app/analysis/place.h"
#include "app/analysis/quality.h"
#include "app/analysis/thumbnail.h"
#include "app/classify/classify_image.h"
#include "core/inference/detector.h"
#include "app/analysis/analysis_context.h"

namespace quillo_tauri::server {

// Everything the road learnt of a photo that its rows take. It owns its
// values, so a photo handed to a `PersistLane` needs nothing of the road's
// frame, which the worker drops before its commit.
struct StoreInput {
    std::string catalog;
    std::int64_t session_id = 0;
    std::string lr_id;
    std::optional<std::int32_t> rating;
    std::optional<std::string> color_label;
    std::optional<std::string> captured_at;
    IngestIdentity identity;
    std::optional<std::pair<float, float>> point;
    Country country;
    Gear gear;
    std::vector<quillo_core::inference::Detection> boxes;
    std::optional<std::string> thumbnail_path;
    BoxScores scores;
    // What species identification made of the boxes beforehand, written
    // with them when the photo is new; none when it did not run.
    std::optional<FreshNames> names;
    // The caller's rows that commit with the photo, if any (see
    // `CommitWithPhoto`).
    CommitWithPhoto* with_photo = nullptr;
};

// A photo stored: whether its species result went with it (else its stored
// boxes are yet to be identified), and whether it is an independent file
// that lost every box to identification.
struct StoredFrame {
    bool named = false;
    bool emptied_independent = false;
    // The caller's rows (`StoreInput::with_photo`) went with it.
    bool with_photo = false;
};

// Stores the photo in one transaction with the photos other workers store
// at the same time (`WriterDb::commit_grouped`) and, once it is committed
// and still under the writer lock, publishes `thumbnail`; writes the timing
// line (its wait for the writer and its share of the group's time) and
// counts the photo done. Returns only once the photo's fate is known. On a
// failure nothing of the photo is stored, the thumbnail of this pass is
// discarded, a "persist_error" skip is recorded under `skip_path`, and the
// answer is nothing; the other photos of its group are stored all the same.
// The species result in `in.names` is written only for a photo that turns
// out new: one stored meanwhile keeps its boxes and is identified after.
// The caller must not hold the writer.
std::optional<StoredFrame> persist_frame(const AnalysisContext& state, const StoreInput& in, ThumbnailWrite& thumbnail,
                   std::string_view skip_path);

// A scan worker's write-behind: the worker hands over a new photo whose
// species result came along and goes on with its next photo; the photo is
// committed in the next group any worker writes (most often with the
// photos the other workers handed over meanwhile, so a group carries about
// one photo per worker), and at the latest when the worker hands over the
// next one or settles. A photo stays all-or-nothing; it counts as done only
// once committed, when its thumbnail is published and its closing steps
// (`Finish`) run on the worker's thread. A photo whose commit fails is
// rolled back and goes to the lane's redo list: the worker ingests it again
// the usual way, which writes it with a lookup (its row may have been made
// meanwhile by another pass) and records the skip if it fails again; one
// handed over without a way to ingest it again is recorded as a
// "persist_error" skip at once. One lane per worker.
class PersistLane {
public:
    // The photo's closing steps once committed, given the lane's context.
    using Finish = std::function<void(const AnalysisContext&, const StoredFrame&)>;
    // Ingests a photo again, without the lane.
    using Redo = std::function<void(const AnalysisContext&)>;

    explicit PersistLane(AnalysisContext state);
    PersistLane(const PersistLane&) = delete;
    PersistLane& operator=(const PersistLane&) = delete;
    // Settles what it holds; the redo list is dropped.
    ~PersistLane();

    // Settles the photo held before, then queues this one.
    void hold(StoreInput in, ThumbnailWrite thumbnail, Finish finish, Redo redo);
    // Waits for the held photo's commit and finishes it.
    void settle();
    // Settles, then ingests again the photos whose commit failed.
    void settle_and_redo();
    // Runs the redo list (kept by settling); call with no frame of the
    // worker's own in hand.
    void redo_failed();

private:
    struct Held;
    AnalysisContext state_;
    std::unique_ptr<Held> held_;
    std::vector<Redo> redo_;
};

// Where a scan worker's photo may be written behind: its lane, and how to
// ingest it again should its commit fail. No lane: the photo is stored
// before the road returns.
struct WriteBehind {
    PersistLane* lane = nullptr;
    PersistLane::Redo redo{};
};

}  // namespace quillo_tauri::server
