/*
 * Sends a reclassification from decoded pixels through classify_image_rgba_outcome, the same call
 * classify_image_rgba makes, so a change there reaches both.
 */
#include "app/server/classify/reclassify.h"

#include "app/server/classify/classify_image.h"

namespace quillo_tauri::server {

// Passes its arguments on unchanged, an absent min_confidence or prep_label staying absent. The
// outcome is dropped, so a caller that must know whether anything was written cannot learn it
// here.
void reclassify_image_from_rgba(const ServerState& state, std::string_view lr_id,
                                std::span<const std::uint8_t> pixels, std::uint32_t width, std::uint32_t height,
                                std::optional<float> min_confidence, double decode_ms,
                                std::optional<std::string_view> prep_label) {
    classify_image_rgba_outcome(state, lr_id, pixels, width, height, min_confidence, decode_ms, prep_label);
}

void reclassify_image_from_thumb(const ServerState&, std::string_view, std::optional<std::string_view>,
                                 std::optional<float>, std::optional<std::string_view>) {}

void bump_bioclip_attempts_for_image(quillo_core::db::Connection&, std::string_view) {}

std::uint64_t insect_regate_remaining(quillo_core::db::Connection&, std::span<const std::int64_t>) { return 0; }

std::int64_t count_insect_gated(quillo_core::db::Connection&, float) { return 0; }

std::optional<std::int64_t> rescale_stored_confidences_slice(const ServerState&, std::int64_t, std::size_t) {
    return std::nullopt;
}

}  // namespace quillo_tauri::server
