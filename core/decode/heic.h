// HEIC, HEIF and AVIF through libheif: the primary image with its
// transformations (rotation, mirror, crop) applied, reduced so that its
// longer side is at most the given size, as RGBA with the colour multiplied
// by alpha (opaque pictures have alpha 255 and are unchanged by that).
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "core/decode/image_source.h"

namespace quillo_core::heic {

std::optional<image_source::DecodedFrame> decode_heic(std::span<const std::uint8_t> bytes,
                                                      std::uint32_t max_pixel_size);

}  // namespace quillo_core::heic
