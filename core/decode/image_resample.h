// Separable resampling of 8-bit interleaved pixels with the triangle
// (bilinear) or the Lanczos-3 filter. The filter's support widens with the
// reduction ratio, so every source pixel contributes to a shrunk image.
// Fixed-point weights and rounding as Pillow's resize of the same filter
// (each channel on its own, alpha not premultiplied).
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

// The same into `dst` (nw x nh pixels of `channels` bytes); false, with
// nothing written, when a size is 0, a buffer is too short or `channels`
// is past 4.
bool resample_into(std::span<const std::uint8_t> px, std::uint32_t w, std::uint32_t h, unsigned channels,
                   std::span<std::uint8_t> dst, std::uint32_t nw, std::uint32_t nh, Filter filter);

// Resamples RGBA pixels and keeps their RGB channels: the bytes of
// rgba_to_rgb(resample(rgba, ..., 4, ...)) without filtering alpha.
std::vector<std::uint8_t> resample_rgb(std::span<const std::uint8_t> rgba, std::uint32_t w, std::uint32_t h,
                                       std::uint32_t nw, std::uint32_t nh, Filter filter);

// Drops the alpha byte of each RGBA pixel.
std::vector<std::uint8_t> rgba_to_rgb(std::span<const std::uint8_t> rgba);

// Rounds v to the nearest integer, halves away from zero, at least 1.
std::uint32_t scaled_side(std::uint32_t side, float scale);

// The size that fits inside max_side x max_side keeping the aspect ratio
// (the longer side becomes max_side).
std::pair<std::uint32_t, std::uint32_t> fit_inside(std::uint32_t w, std::uint32_t h, std::uint32_t max_side);

}  // namespace quillo_core::image_resample
