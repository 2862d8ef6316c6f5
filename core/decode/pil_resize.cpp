/*
 * Scales packed RGB in two passes: rows first, into an intermediate dst_width x height image, then
 * columns. precompute builds the weight table of one axis, and both passes apply theirs the same
 * way, summing weighted bytes in 64 bits and turning the sum back into a byte with clip8. The
 * intermediate is rounded to 8 bits, so the order of the passes is part of the result.
 */
#include "core/decode/pil_resize.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace quillo_core::pil_resize {
namespace {

// A weight of 1.0 is stored as 1 << 22 = 4194304.
constexpr int kPrecisionBits = 32 - 8 - 2;

// The outer lobe is negative: bicubic(1.5) = -0.0625. Weighted sums can therefore leave 0..255,
// which clip8 handles.
double bicubic(double x) {
    constexpr double a = -0.5;
    if (x < 0.0) x = -x;
    if (x < 1.0) return ((a + 2.0) * x - (a + 3.0)) * x * x + 1;
    if (x < 2.0) return (((x - 5) * x + 8) * x - 4) * a;
    return 0.0;
}

// Expects the rounding half already added, so the shift rounds to nearest.
std::uint8_t clip8(std::int64_t acc) {
    if (acc < (std::int64_t{1} << kPrecisionBits)) return 0;
    if (acc >= (std::int64_t{255} << kPrecisionBits)) return 255;
    return static_cast<std::uint8_t>(acc >> kPrecisionBits);
}

}  // namespace

Coefficients precompute(std::uint32_t in_size, std::uint32_t out_size) {
    Coefficients c;
    if (out_size == 0) return c;
    const double scale = static_cast<double>(in_size) / out_size;
    // Shrinking widens the kernel with the scale; enlarging keeps its natural reach of 2 source
    // pixels on each side.
    const double filterscale = std::max(scale, 1.0);
    const double support = 2.0 * filterscale;
    c.k = static_cast<std::uint32_t>(std::ceil(support)) * 2 + 1;
    c.kk.assign(static_cast<std::size_t>(out_size) * c.k, 0);
    c.first.resize(out_size);
    c.count.resize(out_size);
    std::vector<double> w(c.k);
    for (std::uint32_t i = 0; i < out_size; ++i) {
        const double center = scale * (i + 0.5);
        // For 4 pixels to 2, output 0 has centre 1 and support 4: -2.5 truncates to -2, then
        // becomes 0, and last drops from 5 to 4, so 4 of the k = 9 slots are used.
        auto first = static_cast<std::int64_t>(center - support + 0.5);
        if (first < 0) first = 0;
        auto last = static_cast<std::int64_t>(center + support + 0.5);
        if (last > in_size) last = in_size;
        const std::int64_t count = std::max<std::int64_t>(last - first, 0);
        double sum = 0.0;
        std::fill(w.begin(), w.end(), 0.0);
        for (std::int64_t j = 0; j < count; ++j) {
            w[j] = bicubic((static_cast<double>(j + first) - center + 0.5) / filterscale);
            sum += w[j];
        }
        for (std::int64_t j = 0; j < count; ++j) {
            // Weights cut off at a picture edge are made to sum to 1 again, or brightness would
            // shift there.
            if (sum != 0.0) w[j] /= sum;
            const double f = w[j] * (1 << kPrecisionBits);
            // The cast truncates towards zero, so the half takes the weight's sign.
            c.kk[static_cast<std::size_t>(i) * c.k + j] = static_cast<std::int32_t>(w[j] < 0 ? f - 0.5 : f + 0.5);
        }
        c.first[i] = static_cast<std::uint32_t>(first);
        c.count[i] = static_cast<std::uint32_t>(count);
    }
    return c;
}

std::vector<std::uint8_t> resize_rgb_bicubic(std::span<const std::uint8_t> src, std::uint32_t width,
                                             std::uint32_t height, std::uint32_t dst_width,
                                             std::uint32_t dst_height) {
    if (src.size() != static_cast<std::size_t>(width) * height * 3)
        throw std::logic_error("tampon source de taille inattendue");
    constexpr std::int64_t kHalf = std::int64_t{1} << (kPrecisionBits - 1);

    const Coefficients h = precompute(width, dst_width);
    std::vector<std::uint8_t> mid(static_cast<std::size_t>(dst_width) * height * 3, 0);
    for (std::uint32_t y = 0; y < height; ++y) {
        const std::uint8_t* row = src.data() + static_cast<std::size_t>(y) * width * 3;
        std::uint8_t* out = mid.data() + static_cast<std::size_t>(y) * dst_width * 3;
        for (std::uint32_t x = 0; x < dst_width; ++x) {
            const std::int32_t* k = h.kk.data() + static_cast<std::size_t>(x) * h.k;
            for (int ch = 0; ch < 3; ++ch) {
                std::int64_t acc = kHalf;
                for (std::uint32_t j = 0; j < h.count[x]; ++j)
                    acc += static_cast<std::int64_t>(k[j]) * row[(static_cast<std::size_t>(h.first[x]) + j) * 3 + ch];
                out[static_cast<std::size_t>(x) * 3 + ch] = clip8(acc);
            }
        }
    }

    const Coefficients v = precompute(height, dst_height);
    std::vector<std::uint8_t> dst(static_cast<std::size_t>(dst_width) * dst_height * 3, 0);
    const std::size_t stride = static_cast<std::size_t>(dst_width) * 3;
    for (std::uint32_t y = 0; y < dst_height; ++y) {
        const std::int32_t* k = v.kk.data() + static_cast<std::size_t>(y) * v.k;
        std::uint8_t* out = dst.data() + y * stride;
        // Channels need no loop of their own: the same channel one row down is stride bytes away.
        for (std::size_t xc = 0; xc < stride; ++xc) {
            std::int64_t acc = kHalf;
            for (std::uint32_t j = 0; j < v.count[y]; ++j)
                acc += static_cast<std::int64_t>(k[j]) * mid[(static_cast<std::size_t>(v.first[y]) + j) * stride + xc];
            out[xc] = clip8(acc);
        }
    }
    return dst;
}

}  // namespace quillo_core::pil_resize
