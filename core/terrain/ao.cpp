#include "core/terrain/ao.h"

#include <algorithm>
#include <cmath>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "core/terrain/byte_round.h"

namespace quillo_core::terrain::ao {
namespace {

constexpr int kDirs[8][2] = {{1, 0}, {1, 1}, {0, 1}, {-1, 1}, {-1, 0}, {-1, -1}, {0, -1}, {1, -1}};

// x[j] = the steepest of x[j] and (q[j] − p[j]) / den over j < n; a NaN
// slope never wins, as in `if (slope > x) x = slope`.
void steepest(float* x, const float* q, const float* p, float den, std::size_t n) {
    std::size_t j = 0;
#if defined(__SSE2__)
    const __m128 d = _mm_set1_ps(den);
    for (; j + 4 <= n; j += 4) {
        const __m128 slope = _mm_div_ps(_mm_sub_ps(_mm_loadu_ps(q + j), _mm_loadu_ps(p + j)), d);
        // maxps keeps its second operand unless the first is greater.
        _mm_storeu_ps(x + j, _mm_max_ps(slope, _mm_loadu_ps(x + j)));
    }
#endif
    for (; j < n; ++j) {
        const float slope = (q[j] - p[j]) / den;
        if (slope > x[j]) x[j] = slope;
    }
}

// s[j] += x[j] / √(1 + x[j]²)
void add_sky(float* s, const float* x, std::size_t n) {
    std::size_t j = 0;
#if defined(__SSE2__)
    const __m128 one = _mm_set1_ps(1.0f);
    for (; j + 4 <= n; j += 4) {
        const __m128 v = _mm_loadu_ps(x + j);
        const __m128 t = _mm_div_ps(v, _mm_sqrt_ps(_mm_add_ps(one, _mm_mul_ps(v, v))));
        _mm_storeu_ps(s + j, _mm_add_ps(_mm_loadu_ps(s + j), t));
    }
#endif
    for (; j < n; ++j) s[j] += x[j] / std::sqrt(1.0f + x[j] * x[j]);
}

}  // namespace

std::vector<std::uint8_t> horizon_ao(std::span<const float> h, std::size_t width, std::size_t margin,
                                     std::span<const float> dx, float dy) {
    if (margin < 1) return std::vector<std::uint8_t>(width * width, 255);
    if (width <= 2 * margin || h.size() < width * width || dx.size() < width) return {};
    const std::size_t c = width - 2 * margin;
    std::vector<std::uint8_t> out(c * c);
    // One row of points at a time, one direction and one step at a time
    // over the whole row: the same arithmetic per point as walking each
    // point's rays, in an order the processor can run four points at once.
    std::vector<float> x(c), s(c);
    const auto w = static_cast<std::ptrdiff_t>(width);
    for (std::size_t k = margin; k < margin + c; ++k) {
        // The centre row's spacing serves the whole ray; a NaN counts as 1.
        const float m = std::fmax(dx[k], 1.0f);
        std::fill(s.begin(), s.end(), 0.0f);
        const float* centre = h.data() + k * width + margin;
        for (int d = 0; d < 8; ++d) {
            const float step_len =
                std::sqrt(static_cast<float>(kDirs[d][0]) * m * static_cast<float>(kDirs[d][0]) * m +
                          static_cast<float>(kDirs[d][1]) * dy * static_cast<float>(kDirs[d][1]) * dy);
            std::fill(x.begin(), x.end(), 0.0f);
            for (std::size_t n = 1; n <= margin; ++n) {
                const auto nn = static_cast<std::ptrdiff_t>(n);
                const std::ptrdiff_t row = static_cast<std::ptrdiff_t>(k) + kDirs[d][1] * nn;
                const std::ptrdiff_t col = static_cast<std::ptrdiff_t>(margin) + kDirs[d][0] * nn;
                steepest(x.data(), h.data() + (row * w + col), centre, static_cast<float>(n) * step_len, c);
            }
            add_sky(s.data(), x.data(), c);
        }
        for (std::size_t l = 0; l < c; ++l) {
            const float a = std::clamp(1.0f - s[l] / 8.0f, 0.0f, 1.0f);
            out[(k - margin) * c + l] =
                round_byte(a * 255.0f);
        }
    }
    return out;
}

}  // namespace quillo_core::terrain::ao
