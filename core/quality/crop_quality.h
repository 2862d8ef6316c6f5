// Whether a detected animal's crop is large and sharp enough to be worth
// naming: its longer side in pixels, a contrast-independent sharpness
// (Laplacian variance over grey variance on a 224 x 224 resampling), and
// the verdict drawn from both. A pure function: no model, no state.
#pragma once

#include <cstdint>
#include <span>

#include "core/inference/detector.h"

namespace quillo_core::crop_quality {

// Below either threshold a crop is low quality.
inline constexpr float kMinSharpness = 0.004f;
inline constexpr std::uint32_t kMinLongSide = 96;

struct CropQuality {
    std::uint32_t crop_long_px = 0;  // longer side of the crop in the decoded image
    float crop_sharpness = 0;        // var(Laplacian) / var(grey), or 0
    bool low_quality = false;

    bool operator==(const CropQuality&) const = default;
};

// Measures the crop of `det` (corners as fractions of the frame) in an RGBA
// frame of width x height pixels, rows packed. Never fails: a buffer
// shorter than width x height x 4 or a flat crop gives sharpness 0.
CropQuality assess(std::span<const std::uint8_t> rgba, std::uint32_t width, std::uint32_t height,
                   const inference::Detection& det);

}  // namespace quillo_core::crop_quality
