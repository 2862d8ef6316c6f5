// A quick aesthetic rating of one detected animal, from its box and simple
// statistics of the box's pixels: size in the frame, placement against the
// thirds, sharpness, exposure, contrast, colourfulness and the detector's
// confidence, with fixed weights. No model, no state.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace quillo_core::aesthetics {

struct AestheticsScore {
    // "sharp", "soft", "blurry", or "unknown" when the pixels cannot be read.
    std::string focus_label;
    // The rating, in [0, 1].
    float score = 0;
    // Variance of the Laplacian of the crop's grey image (0 when unreadable).
    float focus_score = 0;
};

// `rgba`: the decoded photo, 4 bytes per pixel, rows packed. The box is
// left, top, width, height as fractions of the photo. Never fails: a photo
// whose buffer does not match its size is rated from the box alone.
AestheticsScore score_detection(std::span<const std::uint8_t> rgba, std::uint32_t width, std::uint32_t height,
                                float x, float y, float w, float h, float confidence);

}  // namespace quillo_core::aesthetics
