// Separable resampling of 8-bit interleaved pixels with the triangle
// (bilinear) or the Lanczos-3 filter. The filter's support widens with the
// reduction ratio, so every source pixel contributes to a shrunk image.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace quillo_core::image_resample {

enum class Filter { Triangle, Lanczos3 };

// Resamples `px` (w x h pixels of `channels` bytes, rows without gaps) to
// exactly nw x nh. Empty when a size is 0 or the buffer is too short.
std::vector<std::uint8_t> resample(std::span<const std::uint8_t> px, std::uint32_t w, std::uint32_t h,
                                   unsigned channels, std::uint32_t nw, std::uint32_t nh, Filter filter);

// Drops the alpha byte of each RGBA pixel.
std::vector<std::uint8_t> rgba_to_rgb(std::span<const std::uint8_t> rgba);

// Rounds v to the nearest integer, halves away from zero, at least 1.
std::uint32_t scaled_side(std::uint32_t side, float scale);

// The size that fits inside max_side x max_side keeping the aspect ratio
// (the longer side becomes max_side).
std::pair<std::uint32_t, std::uint32_t> fit_inside(std::uint32_t w, std::uint32_t h, std::uint32_t max_side);

}  // namespace quillo_core::image_resample
