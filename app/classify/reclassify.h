// The roads into per-image classification for a stored photo (from decoded
// pixels or from its cached thumbnail), and the maintenance around stored
// candidates: the rescaling of stored confidences and the parked-insect
// counters.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include "core/db/duckdb.h"
#include "app/classify/classify_context.h"

namespace quillo_tauri::server {

// Classifies the photo from its pixels, journals it when there was nothing
// to classify, then refreshes its geographic verdicts. Blocks.
void reclassify_image_from_rgba(const ClassifyContext& state, std::string_view lr_id,
                                std::span<const std::uint8_t> pixels, std::uint32_t width, std::uint32_t height,
                                std::optional<float> min_confidence, double decode_ms,
                                std::optional<std::string_view> prep_label);

// The same from the photo's cached thumbnail; an unreadable or undecodable
// thumbnail adds one failed attempt to the photo's unclassified boxes.
// False when the classification could not run for that reason.
bool reclassify_image_from_thumb(const ClassifyContext& state, std::string_view lr_id,
                                 std::optional<std::string_view> thumbnail_path,
                                 std::optional<float> min_confidence, std::optional<std::string_view> prep_label);

// How many of the given boxes still have no candidates (0 on error).
std::uint64_t insect_regate_remaining(quillo_core::db::Connection& conn, std::span<const std::int64_t> ids);

// Parked insect boxes at or above the detector threshold (0 on error).
std::int64_t count_insect_gated(quillo_core::db::Connection& conn, float min_confidence);

// The setting holding the scale mark of stored confidences, and the mark of
// the current scale.
inline constexpr std::string_view kSoftmaxTemperatureKey = "species_softmax_temperature";
inline constexpr std::string_view kCurrentSoftmaxTemperature = "0.5";

// The rescaling's own progress: the highest detection id it rescales (fixed
// when the pass starts) and the last id it rewrote. Removed when it ends.
inline constexpr std::string_view kRescaleCeilingKey = "species_softmax_rescale_ceiling";
inline constexpr std::string_view kRescaleCursorKey = "species_softmax_rescale_cursor";
// Rows per slice.
inline constexpr std::size_t kRescaleSlice = 2000;

// Rescales, in one transaction, the stored candidates of up to `limit`
// detections with ids above `after_id` (and above the stored cursor) that
// existed when the pass started; the last id processed, or none when the
// pass is finished or had to stop (it resumes at the next launch).
std::optional<std::int64_t> rescale_stored_confidences_slice(const ClassifyContext& state, std::int64_t after_id,
                                                             std::size_t limit);

// The whole pass, slice after slice with a 50 ms pause between them. Blocks.
void run_confidence_rescaling(const ClassifyContext& state);

}  // namespace quillo_tauri::server
