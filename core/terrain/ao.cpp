#include "core/terrain/ao.h"

#include <algorithm>
#include <cmath>

#include "core/support/float_cast.h"

namespace quillo_core::terrain::ao {

std::vector<std::uint8_t> horizon_ao(std::span<const float> h, std::size_t width, std::size_t margin,
                                     std::span<const float> dx, float dy) {
    if (margin < 1) return std::vector<std::uint8_t>(width * width, 255);
    if (width <= 2 * margin || h.size() < width * width || dx.size() < width) return {};
    const std::size_t c = width - 2 * margin;
    std::vector<std::uint8_t> out(c * c);
    constexpr int kDirs[8][2] = {{1, 0}, {1, 1}, {0, 1}, {-1, 1}, {-1, 0}, {-1, -1}, {0, -1}, {1, -1}};
    const auto w = static_cast<std::ptrdiff_t>(width);
    for (std::size_t k = margin; k < margin + c; ++k) {
        // The centre row's spacing serves the whole ray; a NaN counts as 1.
        const float m = std::fmax(dx[k], 1.0f);
        float step_len[8];
        for (int d = 0; d < 8; ++d)
            step_len[d] = std::sqrt(static_cast<float>(kDirs[d][0]) * m * static_cast<float>(kDirs[d][0]) * m +
                                    static_cast<float>(kDirs[d][1]) * dy * static_cast<float>(kDirs[d][1]) * dy);
        for (std::size_t l = margin; l < margin + c; ++l) {
            const float p = h[k * width + l];
            float s = 0;
            for (int d = 0; d < 8; ++d) {
                float x = 0;
                for (std::size_t n = 1; n <= margin; ++n) {
                    const auto nn = static_cast<std::ptrdiff_t>(n);
                    const std::ptrdiff_t col = static_cast<std::ptrdiff_t>(l) + kDirs[d][0] * nn;
                    const std::ptrdiff_t row = static_cast<std::ptrdiff_t>(k) + kDirs[d][1] * nn;
                    const float slope = (h[static_cast<std::size_t>(row * w + col)] - p) / (static_cast<float>(n) * step_len[d]);
                    if (slope > x) x = slope;  // NaN slopes are ignored
                }
                s += x / std::sqrt(1.0f + x * x);
            }
            const float a = std::clamp(1.0f - s / 8.0f, 0.0f, 1.0f);
            out[(k - margin) * c + (l - margin)] =
                static_cast<std::uint8_t>(std::min<std::uint32_t>(float_cast::round_u32(a * 255.0f), 255));
        }
    }
    return out;
}

}  // namespace quillo_core::terrain::ao
