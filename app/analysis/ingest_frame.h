// The per-photo ingest road that every application-side source takes once
// a photo's pixels are in memory. `ingest_frame` drives its stages, each in
// its own file: the gates (size, blank frame), detect (the animal
// detector), thumbnail, place (the country), quality (box scores),
// identify_step (species identification: for a new photo, its boxes named
// now), persist_frame (one database transaction for the photo, its boxes
// and their species), then identify_step again (the stored boxes of a photo
// not named beforehand). What a file source does
// before the frame exists (read, decode, claim the identifier) is
// `ingest_one` in file_ingest.
//
// It runs on the caller's thread; a photo it does not store is recorded in
// the skip log, and it tells the caller how the photo left the road. A
// photo the detector could not look at (none loaded, or its run failed) is
// not stored: stored with no boxes it would count as analysed, and a later
// run would pass over it for good.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/analysis/identify_step.h"
#include "app/analysis/ingest_types.h"
#include "app/analysis/analysis_context.h"

namespace quillo_tauri::server {

// Ingests one acquired photo. `min_size` is the smallest acceptable longer
// side (applied when `skip_small_images` is on); `fallback_path` names the
// photo in skip records when the identity has no path; `acquisition_tag`
// ("master", "raw", "preview" or a source's own) is settled from the path
// when absent. With a lane in `behind`, a new photo whose species result
// came along is handed to the lane and is committed after the road returns
// (see `PersistLane`); every other photo is stored before it returns. The
// caller must not hold the writer connection. `with_photo`: rows of the
// caller that commit with the photo when it is stored new with its species
// result and not written behind (`with_photo->committed` tells).
// How a photo left the road.
enum class IngestEnd {
    stored,      // the photo and its boxes were committed
    behind,      // handed to the write-behind lane, committed later
    gated,       // a gate (size, blank frame) turned it away
    no_detector, // no detector was loaded: nothing stored
    detector_failed, // the detector's run failed: nothing stored
    not_stored,  // its transaction failed
};

IngestEnd ingest_frame(const AnalysisContext& state, std::string_view catalog, std::int64_t session_id,
                       std::string_view lr_id, AcquiredFrame frame, IngestIdentity identity, std::uint32_t min_size,
                       std::string_view fallback_path, std::uint64_t acquire_ms,
                       std::optional<std::string> acquisition_tag, ClassifyFrameProvider classify_frame_provider = {},
                       WriteBehind behind = {}, CommitWithPhoto* with_photo = nullptr);

}  // namespace quillo_tauri::server
