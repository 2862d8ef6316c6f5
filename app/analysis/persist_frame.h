// The persistence stage of the ingest road: everything the road learnt of a
// photo (its row, boxes with their scores, coordinates, place, file facts
// and its session's count) stored in one transaction on the writer, shared
// with the photos the other workers store meanwhile, then its thumbnail
// published. A photo is stored whole or not at all.
#pragma once

#include <cstdint>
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

struct StoreInput {
    std::string_view catalog;
    std::int64_t session_id;
    std::string_view lr_id;
    const AcquiredFrame& frame;
    const IngestIdentity& identity;
    std::optional<std::pair<float, float>> point;
    const Country& country;
    const Gear& gear;
    const std::vector<quillo_core::inference::Detection>& boxes;
    const std::optional<std::string>& thumbnail_path;
    const BoxScores& scores;
    // What species identification made of the boxes beforehand, written
    // with them when the photo is new; none when it did not run.
    const FreshNames* names = nullptr;
};

// A photo stored: whether its species result went with it (else its stored
// boxes are yet to be identified), and whether it is an independent file
// that lost every box to identification.
struct StoredFrame {
    bool named = false;
    bool emptied_independent = false;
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

}  // namespace quillo_tauri::server
