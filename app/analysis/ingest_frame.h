// The per-photo ingest road that every application-side source takes once
// a photo's pixels are in memory: size and blank-frame gates, the animal
// detector, the thumbnail, the country, box quality, one database
// transaction for the photo and its boxes, then species identification.
//
// It runs on the caller's thread and reports nothing back: a photo it does
// not store is recorded in the skip log, and the caller moves on.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/analysis/ingest_types.h"
#include "core/inference/detector.h"

namespace quillo_tauri::server {

struct ServerState;

// A frame a source can render larger for species identification.
struct ProvidedFrame {
    std::vector<std::uint8_t> rgba;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

// Called at most once, with the boxes at or above the detector threshold (in
// detector order); nothing means "use the acquisition frame".
using ClassifyFrameProvider =
    std::move_only_function<std::optional<ProvidedFrame>(const std::vector<quillo_core::inference::Detection>&)>;

// Ingests one acquired photo. `min_size` is the smallest acceptable longer
// side (applied when `skip_small_images` is on); `fallback_path` names the
// photo in skip records when the identity has no path; `acquisition_tag`
// ("master", "raw", "preview" or a source's own) is settled from the path
// when absent. The caller must not hold the writer connection.
void ingest_frame(const ServerState& state, std::string_view catalog, std::int64_t session_id,
                  std::string_view lr_id, AcquiredFrame frame, IngestIdentity identity, std::uint32_t min_size,
                  std::string_view fallback_path, std::uint64_t acquire_ms,
                  std::optional<std::string> acquisition_tag, ClassifyFrameProvider classify_frame_provider = {});

// The frame species identification should use: the provider's, called once
// with the boxes at or above `min_confidence`, when it gives one; none means
// the acquisition frame. A provider that is not called is dropped.
std::optional<ProvidedFrame> choose_classify_frame(const std::vector<quillo_core::inference::Detection>& boxes,
                                                   float min_confidence, ClassifyFrameProvider& provider);

}  // namespace quillo_tauri::server
