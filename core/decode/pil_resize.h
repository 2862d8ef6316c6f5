// Bicubic resampling of packed 8-bit RGB that reproduces Pillow's
// Image.resize(BICUBIC) byte for byte: two separable passes with 22-bit
// fixed-point coefficients. The recognition models were trained on crops
// prepared by Pillow, so any other filter shifts their inputs.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace quillo_core::pil_resize {

// Coefficients of one axis: `k` fixed-point weights per output position
// (22 fraction bits) and, per position, the first input used and how many.
struct Coefficients {
    std::vector<std::int32_t> kk;           // out_size * k entries
    std::vector<std::uint32_t> first;       // per output position
    std::vector<std::uint32_t> count;       // per output position
    std::uint32_t k = 0;
};

Coefficients precompute(std::uint32_t in_size, std::uint32_t out_size);

// Resizes `src` (width * height * 3 bytes, rows top to bottom) to
// dst_width x dst_height, each axis scaled on its own. A source of the wrong
// length is a programming error and throws std::logic_error.
std::vector<std::uint8_t> resize_rgb_bicubic(std::span<const std::uint8_t> src, std::uint32_t width,
                                             std::uint32_t height, std::uint32_t dst_width,
                                             std::uint32_t dst_height);

}  // namespace quillo_core::pil_resize
