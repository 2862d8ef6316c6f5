#include "core/quality/crop_quality.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "core/decode/image_resample.h"

namespace quillo_core::crop_quality {
namespace {

// The sharpness is measured on a fixed-size resampling, so crops of every
// size are compared on the same scale.
constexpr std::uint32_t kSide = 224;

// round(v), halves away from zero, as an unsigned pixel count: negatives and
// NaN give 0, values past the range saturate.
std::uint32_t round_px(float v) {
    const float r = std::round(v);
    if (!(r > 0.0f)) return 0;
    if (r >= 4294967295.0f) return UINT32_MAX;
    return static_cast<std::uint32_t>(r);
}

struct Span1d {
    std::uint32_t start = 0, end = 0;  // start <= i < end
};

// One axis of the crop: never empty, starting at most at the last pixel.
Span1d crop_span(float lo, float hi, std::uint32_t size) {
    const float fsize = static_cast<float>(size);
    Span1d s;
    s.start = std::min(round_px(lo * fsize), size == 0 ? 0u : size - 1);
    const std::uint32_t r = round_px(hi * fsize);
    s.end = r > s.start ? std::min(r, size) : s.start + 1;
    return s;
}

float sharpness(std::span<const std::uint8_t> rgba, std::uint32_t width, const Span1d& xs, const Span1d& ys) {
    const std::uint32_t cw = xs.end - xs.start;
    const std::uint32_t ch = ys.end - ys.start;
    std::vector<std::uint8_t> crop(std::size_t{cw} * ch * 4);
    for (std::uint32_t y = 0; y < ch; ++y) {
        const std::uint8_t* src = rgba.data() + ((std::size_t{ys.start} + y) * width + xs.start) * 4;
        std::copy_n(src, std::size_t{cw} * 4, crop.data() + std::size_t{y} * cw * 4);
    }
    const std::vector<std::uint8_t> px =
        image_resample::resample(crop, cw, ch, 4, kSide, kSide, image_resample::Filter::Triangle);
    if (px.size() != std::size_t{kSide} * kSide * 4) return 0.0f;

    std::vector<double> grey(std::size_t{kSide} * kSide);
    for (std::size_t i = 0; i < grey.size(); ++i)
        grey[i] = 0.299 * px[i * 4] + 0.587 * px[i * 4 + 1] + 0.114 * px[i * 4 + 2];

    // Interior pixels only: every 4-neighbour exists, no border rule.
    double sum_l = 0, sum_l2 = 0, sum_g = 0, sum_g2 = 0, n = 0;
    for (std::uint32_t y = 1; y + 1 < kSide; ++y) {
        for (std::uint32_t x = 1; x + 1 < kSide; ++x) {
            const std::size_t i = std::size_t{y} * kSide + x;
            const double c = grey[i];
            const double l = grey[i - kSide] + grey[i + kSide] + grey[i - 1] + grey[i + 1] - 4.0 * c;
            sum_l += l;
            sum_l2 += l * l;
            sum_g += c;
            sum_g2 += c * c;
            n += 1;
        }
    }
    const double mean_l = sum_l / n;
    const double mean_g = sum_g / n;
    const double var_l = sum_l2 / n - mean_l * mean_l;
    const double var_g = sum_g2 / n - mean_g * mean_g;
    if (var_g <= 1e-9) return 0.0f;
    return static_cast<float>(var_l / var_g);
}

}  // namespace

CropQuality assess(std::span<const std::uint8_t> rgba, std::uint32_t width, std::uint32_t height,
                   const inference::Detection& det) {
    const Span1d xs = crop_span(det.x1, det.x2, width);
    const Span1d ys = crop_span(det.y1, det.y2, height);
    CropQuality q;
    q.crop_long_px = std::max(xs.end - xs.start, ys.end - ys.start);
    // rgba.size() >= width * height * 4, without the product overflowing.
    const bool whole_frame = width > 0 && rgba.size() / 4 / width >= height;
    const bool readable = whole_frame && xs.end <= width && ys.end <= height;
    q.crop_sharpness = readable ? sharpness(rgba, width, xs, ys) : 0.0f;
    q.low_quality = q.crop_sharpness < kMinSharpness || q.crop_long_px < kMinLongSide;
    return q;
}

}  // namespace quillo_core::crop_quality
