// 8-bit pixels to a PNG file's bytes, with libpng's default settings.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace quillo_core::png_encode {

// RGBA, 4 bytes a pixel. None when the buffer is shorter than width x
// height x 4 or a side is 0.
std::optional<std::vector<std::uint8_t>> encode_rgba(std::span<const std::uint8_t> rgba, std::uint32_t width,
                                                     std::uint32_t height);

// Grey and alpha, 2 bytes a pixel (grey first). None when the buffer is
// shorter than width x height x 2 or a side is 0.
std::optional<std::vector<std::uint8_t>> encode_grey_alpha(std::span<const std::uint8_t> ga, std::uint32_t width,
                                                           std::uint32_t height);

}  // namespace quillo_core::png_encode
