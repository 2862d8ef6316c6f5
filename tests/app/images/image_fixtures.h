// Small images for the image cache tests.
#pragma once

#include <cstdint>
#include <vector>

#include "core/inference/detector.h"

namespace quillo_test::images {

// Pixels that differ across the picture, so orientation and scaling show.
inline std::vector<std::uint8_t> gradient_rgb(std::uint32_t w, std::uint32_t h) {
    std::vector<std::uint8_t> rgb(std::size_t{w} * h * 3);
    for (std::uint32_t y = 0; y < h; ++y)
        for (std::uint32_t x = 0; x < w; ++x) {
            auto* p = &rgb[(std::size_t{y} * w + x) * 3];
            p[0] = static_cast<std::uint8_t>(x * 255 / (w > 1 ? w - 1 : 1));
            p[1] = static_cast<std::uint8_t>(y * 255 / (h > 1 ? h - 1 : 1));
            p[2] = 90;
        }
    return rgb;
}

inline std::vector<std::uint8_t> make_jpeg(std::uint32_t w, std::uint32_t h, int quality = 90) {
    return *quillo_core::inference::encode_jpeg_rgb(gradient_rgb(w, h), w, h, quality);
}

}  // namespace quillo_test::images
