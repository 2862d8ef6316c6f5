/*
 * Computes a saliency map from the spectral residual of an image, and supplies the resizing,
 * filtering and statistics kernels this needs. saliency() shrinks the image to a small square,
 * flattens its log spectrum against the local average, transforms back, blurs the energy and
 * stretches it to the input size. Planes are row-major floats without padding, and the two-axis
 * area and cubic resizers run their one-axis version on the width, then the height. Nothing is
 * kept between calls. The order of additions and the choice of float or double shape the last bits
 * of the results, so rearranging a loop can change the output.
 */
#include "core/quality/saliency.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <new>
#include <stdexcept>

#include <kiss_fft.h>

// This file is compiled with -ffp-contract=off: a fused multiply-add would
// change the rounding the kernels promise.

namespace quillo_core::saliency {

namespace {

// Sizes the FFT plans, the line buffers and the spectrum. kInvCount in saliency() is 1 / (64 * 64)
// written out, so the two must change together.
constexpr std::uint32_t kSpectrumSide = 64;

// Checks a lower bound only: a longer span passes and its tail is ignored. The product is formed
// in size_t so that large sides do not wrap at 32 bits.
void require_plane(std::span<const float> image, std::uint32_t w, std::uint32_t h) {
    if (image.size() < std::size_t{w} * h) throw std::invalid_argument("saliency: plane shorter than w * h");
}

void require_axis(std::uint32_t axis) {
    if (axis > 1) throw std::invalid_argument("saliency: axis must be 0 or 1");
}

// Reflect-101 index: the edge sample is not repeated; one sample maps
// everything to itself.
std::int64_t reflect101(std::int64_t i, std::int64_t n) {
    // Also keeps the period below from being 0, which would make the remainder undefined.
    if (n <= 1) return 0;
    // The pattern repeats after going up and back down. With n = 5 the period is 8: i = 5 folds to
    // 8 - 5 = 3, and i = -1 has remainder -1, becomes 7 and folds to 1. Indices many periods away
    // work too.
    const std::int64_t period = 2 * n - 2;
    std::int64_t m = i % period;
    if (m < 0) m += period;
    return m < n ? m : period - m;
}

// Accessor for a plane read along one axis: `line` selects the row (axis 0)
// or the column (axis 1), `j` the position along the axis.
struct AxisView {
    std::span<const float> image;
    std::uint32_t w, h, axis;

    std::uint32_t length() const { return axis == 0 ? w : h; }
    std::uint32_t lines() const { return axis == 0 ? h : w; }
    float at(std::uint32_t line, std::uint32_t j) const {
        return axis == 0 ? image[std::size_t{line} * w + j] : image[std::size_t{j} * w + line];
    }
};

// Output plane of a one-axis resize; `set` writes position k of a line.
struct AxisOut {
    std::vector<float> data;
    std::uint32_t out_w, axis;

    void set(std::uint32_t line, std::uint32_t k, float v) {
        if (axis == 0)
            data[std::size_t{line} * out_w + k] = v;
        else
            data[std::size_t{k} * out_w + line] = v;
    }
};

// The other axis keeps its length. The plane starts at zero, so a resizer that returns early still
// hands back a plane of the requested size.
AxisOut make_out(std::uint32_t w, std::uint32_t h, std::uint32_t new_size, std::uint32_t axis) {
    const std::uint32_t ow = axis == 0 ? new_size : w;
    const std::uint32_t oh = axis == 0 ? h : new_size;
    return {std::vector<float>(std::size_t{ow} * oh, 0.0f), ow, axis};
}

// Cubic convolution kernel with a = -0.75; each power and term is its own
// product, summed left to right.
double cubic_kernel(double s) {
    const double a = std::abs(s);
    const double a3 = a * (a * a);
    const double s2 = s * s;
    // The two pieces meet at a = 1, where both give 0, and the outer one ends at 0 for a = 2. With
    // 1 at s = 0, a position that falls exactly on a sample therefore returns that sample.
    if (a <= 1.0) return 1.25 * a3 - 2.25 * s2 + 1.0;
    if (a < 2.0) return -0.75 * a3 + 3.75 * s2 - 6.0 * a + 3.0;
    return 0.0;
}

// Rust-style total order on floats: negative NaN, -inf ... -0, +0 ... +inf, NaN.
std::int32_t total_order_key(float v) {
    // For a negative float the shift yields 0x7fffffff, which flips every bit but the sign, so
    // larger magnitudes get smaller keys; other values keep their bits. -0 becomes -1 and +0 stays
    // 0, which puts them next to each other in the right order.
    auto bits = std::bit_cast<std::int32_t>(v);
    bits ^= static_cast<std::int32_t>(static_cast<std::uint32_t>(bits >> 31) >> 1);
    return bits;
}

// Owns a one-dimensional plan of length kSpectrumSide, which serves rows and columns alike.
// Copying is disabled because two owners would free the same plan twice.
struct KissCfg {
    kiss_fft_cfg cfg;
    explicit KissCfg(bool inverse) : cfg(kiss_fft_alloc(static_cast<int>(kSpectrumSide), inverse ? 1 : 0, nullptr, nullptr)) {
        if (!cfg) throw std::bad_alloc();
    }
    ~KissCfg() { kiss_fft_free(cfg); }
    KissCfg(const KissCfg&) = delete;
    KissCfg& operator=(const KissCfg&) = delete;
};

// Unnormalised 64 x 64 transform in place: every row, then every column.
void fft2d(const KissCfg& plan, std::vector<kiss_fft_cpx>& data) {
    constexpr std::uint32_t n = kSpectrumSide;
    kiss_fft_cpx line_in[n];
    kiss_fft_cpx line_out[n];
    for (std::uint32_t y = 0; y < n; ++y) {
        std::copy_n(data.begin() + std::ptrdiff_t{y} * n, n, line_in);
        kiss_fft(plan.cfg, line_in, line_out);
        std::copy_n(line_out, n, data.begin() + std::ptrdiff_t{y} * n);
    }
    // kiss_fft reads consecutive values, so a column is gathered into line_in first and scattered
    // back afterwards. This pass needs the finished rows as its input.
    for (std::uint32_t x = 0; x < n; ++x) {
        for (std::uint32_t y = 0; y < n; ++y) line_in[y] = data[std::size_t{y} * n + x];
        kiss_fft(plan.cfg, line_in, line_out);
        for (std::uint32_t y = 0; y < n; ++y) data[std::size_t{y} * n + x] = line_out[y];
    }
}

}  // namespace

// Averages the source samples under each output cell, weighted by how much of each sample the cell
// covers. Works for shrinking and enlarging; when enlarging, a cell that lies inside one sample
// simply repeats it.
std::vector<float> resize_area_1d(std::span<const float> image, std::uint32_t w, std::uint32_t h,
                                  std::uint32_t new_size, std::uint32_t axis) {
    require_axis(axis);
    require_plane(image, w, h);
    const AxisView in{image, w, h, axis};
    AxisOut out = make_out(w, h, new_size, axis);
    const std::uint32_t n = in.length();
    const std::uint32_t m = new_size;
    if (m == 0 || in.lines() == 0 || n == 0) return std::move(out.data);

    // The overlap weights depend only on the output position, not on the
    // line: work them out once, in source order, skipping empty overlaps.
    struct Tap {
        std::uint32_t j;
        double weight;
    };
    // The taps of output k are taps[begin[k]] up to, but not including, taps[begin[k + 1]], so the
    // positions must be filled in rising k.
    std::vector<std::size_t> begin(std::size_t{m} + 1, 0);
    std::vector<Tap> taps;
    std::vector<double> sum_w(m, 0.0);
    // Width of an output cell in source samples. From 5 samples to 2 it is 2.5: cell 0 spans 0 to
    // 2.5 and weighs samples 0, 1, 2 by 1, 1, 0.5; cell 1 spans 2.5 to 5 and weighs samples 2, 3,
    // 4 by 0.5, 1, 1.
    const double scale = static_cast<double>(n) / static_cast<double>(m);
    for (std::uint32_t k = 0; k < m; ++k) {
        const double start = scale * k;
        const double end = scale * (k + 1.0);
        const auto first = static_cast<std::int64_t>(std::max(std::floor(start), 0.0));
        // Covers at least one sample even if rounding makes the cell look empty; the j < n test in
        // the loop then guards the upper end.
        const std::int64_t last =
            std::max(std::min<std::int64_t>(n, static_cast<std::int64_t>(std::ceil(end))), first + 1);
        for (std::int64_t j = first; j < last && j < n; ++j) {
            const double jd = static_cast<double>(j);
            const double weight = std::max(std::min(jd + 1.0, end) - std::max(jd, start), 0.0);
            if (weight <= 0.0) continue;
            sum_w[k] += weight;
            taps.push_back({static_cast<std::uint32_t>(j), weight});
        }
        begin[k + 1] = taps.size();
    }

    // Per output: total = sum of weight * value in source order.
    const std::uint32_t lines = in.lines();
    std::vector<double> total(lines);
    for (std::uint32_t k = 0; k < m; ++k) {
        std::fill(total.begin(), total.end(), 0.0);
        for (std::size_t q = begin[k]; q < begin[k + 1]; ++q) {
            const Tap tap = taps[q];
            // Both branches add the taps of a line in the same order. The column case takes a
            // whole source row per tap, which reads memory in sequence instead of jumping a row
            // per value.
            if (axis == 0) {
                for (std::uint32_t line = 0; line < lines; ++line) {
                    const double prod = tap.weight * static_cast<double>(image[std::size_t{line} * w + tap.j]);
                    total[line] += prod;
                }
            } else {
                const float* row = image.data() + std::size_t{tap.j} * w;
                for (std::uint32_t line = 0; line < lines; ++line) {
                    const double prod = tap.weight * static_cast<double>(row[line]);
                    total[line] += prod;
                }
            }
        }
        // Divides by the weights actually added rather than by scale, so a flat line stays flat
        // even where rounding trims a cell.
        for (std::uint32_t line = 0; line < lines; ++line)
            out.set(line, k, sum_w[k] != 0.0 ? static_cast<float>(total[line] / sum_w[k]) : 0.0f);
    }
    return std::move(out.data);
}

std::vector<float> resize_area(std::span<const float> image, std::uint32_t w, std::uint32_t h,
                               std::uint32_t new_w, std::uint32_t new_h) {
    const std::vector<float> across = resize_area_1d(image, w, h, new_w, 0);
    // The width is already new_w here; passing w would misread the row stride.
    return resize_area_1d(across, new_w, h, new_h, 1);
}

Result<std::vector<float>> resize_cubic_1d(std::span<const float> image, std::uint32_t w, std::uint32_t h,
                                           std::uint32_t new_size, std::uint32_t axis) {
    require_axis(axis);
    require_plane(image, w, h);
    const AxisView in{image, w, h, axis};
    const std::uint32_t n = in.length();
    // There is no edge sample to clamp to, since last would be -1. The area and linear versions
    // return a zero plane for this case instead.
    if (n == 0) return fail("cubic resize of an empty axis");
    AxisOut out = make_out(w, h, new_size, axis);
    const std::uint32_t m = new_size;
    if (m == 0 || in.lines() == 0) return std::move(out.data);

    const double ratio = static_cast<double>(n) / static_cast<double>(m);
    const auto last = static_cast<std::int64_t>(n) - 1;
    for (std::uint32_t k = 0; k < m; ++k) {
        // Aligns sample centres rather than first samples. From 4 to 2 the ratio is 2, so k = 0
        // lands at 0.5, halfway between samples 0 and 1, with weights -0.09375, 0.59375, 0.59375,
        // -0.09375. Only four samples are read whatever the ratio, so strong shrinking skips
        // samples. The negative weights can push results outside the input range.
        const double x = ratio * (k + 0.5) - 0.5;
        const double fi = std::floor(x);
        const double t = x - fi;
        const auto i = static_cast<std::int64_t>(fi);
        const double weights[4] = {cubic_kernel(t + 1.0), cubic_kernel(t), cubic_kernel(t - 1.0),
                                   cubic_kernel(t - 2.0)};
        std::uint32_t taps[4];
        // Positions beyond either end repeat the edge sample; there is no reflection here.
        for (int q = 0; q < 4; ++q) taps[q] = static_cast<std::uint32_t>(std::clamp<std::int64_t>(i - 1 + q, 0, last));
        for (std::uint32_t line = 0; line < in.lines(); ++line) {
            double acc = 0.0;
            for (int q = 0; q < 4; ++q) {
                const double prod = weights[q] * static_cast<double>(in.at(line, taps[q]));
                acc += prod;
            }
            out.set(line, k, static_cast<float>(acc));
        }
    }
    return std::move(out.data);
}

Result<std::vector<float>> resize_cubic(std::span<const float> image, std::uint32_t w, std::uint32_t h,
                                        std::uint32_t new_w, std::uint32_t new_h) {
    // Tests both sides up front so that the error names the plane; a single pass rejects only the
    // axis it resizes.
    if (w == 0 || h == 0) return fail("cubic resize of an empty {}x{} plane", w, h);
    const std::vector<float> across = TRY(resize_cubic_1d(image, w, h, new_w, 0));
    if (new_w == 0) return std::vector<float>{};
    return resize_cubic_1d(across, new_w, h, new_h, 1);
}

std::vector<float> resize_linear_1d(std::span<const float> image, std::uint32_t w, std::uint32_t h,
                                    std::uint32_t new_size, std::uint32_t axis) {
    require_axis(axis);
    require_plane(image, w, h);
    const AxisView in{image, w, h, axis};
    AxisOut out = make_out(w, h, new_size, axis);
    const std::uint32_t n = in.length();
    const std::uint32_t m = new_size;
    if (m == 0 || in.lines() == 0 || n == 0) return std::move(out.data);

    const double ratio = static_cast<double>(n) / static_cast<double>(m);
    // Relies on the n == 0 return above, as n - 1 would wrap around.
    const double hi = static_cast<double>(n - 1);
    for (std::uint32_t k = 0; k < m; ++k) {
        // Clamping the position, not just the index, makes the edges flat. From 2 to 4 samples the
        // positions -0.25, 0.25, 0.75, 1.25 become 0, 0.25, 0.75, 1, so the inputs 0 and 1 give 0,
        // 0.25, 0.75, 1.
        const double x = std::clamp(ratio * (k + 0.5) - 0.5, 0.0, hi);
        const double fl = std::floor(x);
        const auto i0 = static_cast<std::uint32_t>(fl);
        // At the last sample there is no right neighbour; f is 0 there, so reading the same sample
        // again does no harm.
        const std::uint32_t i1 = std::min(i0 + 1, n - 1);
        const auto f = static_cast<float>(x - fl);
        for (std::uint32_t line = 0; line < in.lines(); ++line) {
            const float a = (1.0f - f) * in.at(line, i0);
            const float b = in.at(line, i1) * f;
            out.set(line, k, a + b);
        }
    }
    return std::move(out.data);
}

std::vector<float> resize_nearest(std::span<const float> image, std::uint32_t w, std::uint32_t h,
                                  std::uint32_t new_w, std::uint32_t new_h) {
    require_plane(image, w, h);
    std::vector<float> out(std::size_t{new_w} * new_h, 0.0f);
    // Has to come before the loops, where w - 1 and h - 1 would wrap for an empty source.
    if (w == 0 || h == 0 || out.empty()) return out;
    std::vector<std::uint32_t> cols(new_w);
    for (std::uint32_t x = 0; x < new_w; ++x) {
        // Takes the floor of w * x / new_w without the half-sample shift of the other resizers:
        // from 5 columns to 3 it picks 0, 1 and 3. The product is a double, so it cannot wrap at
        // 32 bits.
        const double p = static_cast<double>(w) * x;
        cols[x] = std::min(static_cast<std::uint32_t>(p / new_w), w - 1);
    }
    for (std::uint32_t y = 0; y < new_h; ++y) {
        const double p = static_cast<double>(h) * y;
        const std::uint32_t sy = std::min(static_cast<std::uint32_t>(p / new_h), h - 1);
        const float* src = image.data() + std::size_t{sy} * w;
        float* dst = out.data() + std::size_t{y} * new_w;
        for (std::uint32_t x = 0; x < new_w; ++x) dst[x] = src[cols[x]];
    }
    return out;
}

// Sums or averages a k x k window around each pixel at a cost per pixel that does not depend on k.
// Pixels outside the plane count as 0 with zero_border and are reflected otherwise.
std::vector<float> box_filter(std::span<const float> image, std::uint32_t w, std::uint32_t h, std::uint32_t k,
                              bool normalise, bool zero_border) {
    require_plane(image, w, h);
    std::vector<float> out(std::size_t{w} * h, 0.0f);
    if (out.empty() || k == 0) return out;

    // Summed-area table of the padded plane, one row and one column larger.
    const std::size_t pw = std::size_t{w} + k - 1;
    const std::size_t ph = std::size_t{h} + k - 1;
    const std::size_t stride = pw + 1;
    // The window of x runs from x - half to x - half + k - 1. For an even k it leans one pixel to
    // the left and up: k = 4 covers x - 2 to x + 1.
    const auto half = static_cast<std::int64_t>(k / 2);
    std::vector<std::int64_t> col_src(pw);
    for (std::size_t x = 0; x < pw; ++x) {
        const std::int64_t sx = static_cast<std::int64_t>(x) - half;
        // -1 marks a column outside the plane, which is read as 0 below.
        col_src[x] = zero_border ? (sx >= 0 && sx < w ? sx : -1) : reflect101(sx, w);
    }
    std::vector<double> sat(stride * (ph + 1), 0.0);
    for (std::size_t y = 0; y < ph; ++y) {
        const std::int64_t sy_raw = static_cast<std::int64_t>(y) - half;
        const std::int64_t sy = zero_border ? (sy_raw >= 0 && sy_raw < h ? sy_raw : -1) : reflect101(sy_raw, h);
        const double* above = sat.data() + y * stride;
        double* row = sat.data() + (y + 1) * stride;
        for (std::size_t x = 0; x < pw; ++x) {
            const std::int64_t sx = col_src[x];
            const double p = (sy < 0 || sx < 0) ? 0.0 : static_cast<double>(image[static_cast<std::size_t>(sy) * w + static_cast<std::size_t>(sx)]);
            // Each entry is the sum of the padded pixels above and to the left of it; the extra
            // first row and column stay 0, so the edges need no special case. A NaN or infinity in
            // one pixel spreads to the entries below and to the right, and so into windows that do
            // not contain it.
            row[x + 1] = ((above[x + 1] + p) + row[x]) - above[x];
        }
    }

    // Stays k * k at a zero border too, so averages there drop towards 0 instead of being rescaled
    // to the pixels inside.
    const double area = static_cast<double>(k) * static_cast<double>(k);
    for (std::uint32_t y = 0; y < h; ++y) {
        const double* top = sat.data() + std::size_t{y} * stride;
        const double* bottom = sat.data() + (std::size_t{y} + k) * stride;
        for (std::uint32_t x = 0; x < w; ++x) {
            // Takes the window sum from its four corners: the lower right less the strips above
            // and to the left, plus the corner that was subtracted twice.
            double s = ((bottom[x + k] - top[x + k]) - bottom[x]) + top[x];
            if (normalise) s /= area;
            out[std::size_t{y} * w + x] = static_cast<float>(s);
        }
    }
    return out;
}

std::vector<float> gaussian_blur(std::span<const float> image, std::uint32_t w, std::uint32_t h, float sigma) {
    require_plane(image, w, h);
    // Rejects NaN and infinity as well, because converting them to an integer size is undefined. A
    // negative sigma passes and ends as a single tap, which returns the plane unchanged.
    if (!std::isfinite(sigma) || sigma > 1e6f) throw std::invalid_argument("gaussian_blur: sigma out of range");
    const float span8 = 8.0f * sigma;
    const float rounded = std::round(span8 + 1.0f);
    // The low bit is set to make the size odd, so that the kernel has a centre tap. A sigma of 3.2
    // gives 25.6 + 1 = 26.6, rounded to 27 taps and a radius of 13; a sigma of 1 gives 9 taps.
    const std::uint32_t size = rounded > 1.0f ? (static_cast<std::uint32_t>(rounded) | 1u) : 1u;
    // Copies exactly w * h values, so plane.size() can stand for the pixel count from here on.
    std::vector<float> plane(image.begin(), image.begin() + static_cast<std::ptrdiff_t>(std::size_t{w} * h));
    // One tap is the identity (and sigma 0 would otherwise divide 0 by 0).
    if (size == 1 || plane.empty()) return plane;
    const std::int64_t r = size / 2;

    std::vector<float> taps(size);
    double sum = 0.0;
    const double s = sigma;
    const double den = s * 2.0 * s;
    for (std::uint32_t t = 0; t < size; ++t) {
        const double d = static_cast<double>(static_cast<std::int64_t>(t) - r);
        const double g = std::exp(-(d * d) / den);
        taps[t] = static_cast<float>(g);
        sum += g;
    }
    // Scales the taps to add up to about 1, which keeps overall brightness; the cut-off tails
    // would otherwise darken the plane.
    for (float& tap : taps) tap = static_cast<float>(static_cast<double>(tap) / sum);

    // Horizontal pass; the reflected source column of every (x, t) first.
    std::vector<std::uint32_t> cols(std::size_t{w} * size);
    for (std::uint32_t x = 0; x < w; ++x)
        for (std::uint32_t t = 0; t < size; ++t)
            cols[std::size_t{x} * size + t] = static_cast<std::uint32_t>(reflect101(std::int64_t{x} - r + t, w));
    std::vector<float> across(plane.size());
    for (std::uint32_t y = 0; y < h; ++y) {
        const float* row = plane.data() + std::size_t{y} * w;
        float* dst = across.data() + std::size_t{y} * w;
        for (std::uint32_t x = 0; x < w; ++x) {
            const std::uint32_t* src = cols.data() + std::size_t{x} * size;
            float acc = 0.0f;
            for (std::uint32_t t = 0; t < size; ++t) {
                const float prod = row[src[t]] * taps[t];
                acc += prod;
            }
            dst[x] = acc;
        }
    }
    // Vertical pass, a whole row at a time (each pixel still sums t in order).
    std::vector<std::uint32_t> idx(size);
    std::vector<float> out(plane.size());
    for (std::uint32_t y = 0; y < h; ++y) {
        for (std::uint32_t t = 0; t < size; ++t)
            idx[t] = static_cast<std::uint32_t>(reflect101(std::int64_t{y} - r + t, h));
        float* dst = out.data() + std::size_t{y} * w;
        std::fill(dst, dst + w, 0.0f);
        for (std::uint32_t t = 0; t < size; ++t) {
            const float* src = across.data() + std::size_t{idx[t]} * w;
            const float tap = taps[t];
            for (std::uint32_t x = 0; x < w; ++x) {
                const float prod = src[x] * tap;
                dst[x] += prod;
            }
        }
    }
    return out;
}

// Four times the pixel minus its left, right, upper and lower neighbours, so flat areas give 0. At
// an edge the reflected neighbour is the inner one, which then counts twice; along an axis of
// length 1 the pixel is its own neighbour.
std::vector<float> laplacian(std::span<const float> image, std::uint32_t w, std::uint32_t h) {
    require_plane(image, w, h);
    std::vector<float> out(std::size_t{w} * h);
    std::vector<std::uint32_t> left(w), right(w);
    for (std::uint32_t x = 0; x < w; ++x) {
        left[x] = static_cast<std::uint32_t>(reflect101(std::int64_t{x} - 1, w));
        right[x] = static_cast<std::uint32_t>(reflect101(std::int64_t{x} + 1, w));
    }
    for (std::uint32_t y = 0; y < h; ++y) {
        const float* row = image.data() + std::size_t{y} * w;
        const float* up = image.data() + static_cast<std::size_t>(reflect101(std::int64_t{y} - 1, h)) * w;
        const float* down = image.data() + static_cast<std::size_t>(reflect101(std::int64_t{y} + 1, h)) * w;
        float* dst = out.data() + std::size_t{y} * w;
        for (std::uint32_t x = 0; x < w; ++x) {
            float v = 4.0f * row[x];
            v -= row[left[x]];
            v -= row[right[x]];
            v -= up[x];
            v -= down[x];
            dst[x] = v;
        }
    }
    return out;
}

// Population variance: the squared deviations are divided by the count, not by count - 1. The
// values 1 and 3 give a mean of 2 and a variance of 1. Work stays in double until the return, and
// an empty input gives zeros instead of 0 / 0.
std::pair<float, float> mean_var(std::span<const float> values) {
    if (values.empty()) return {0.0f, 0.0f};
    const auto count = static_cast<double>(values.size());
    double sum = 0.0;
    for (float v : values) sum += static_cast<double>(v);
    const double mean = sum / count;
    double sq = 0.0;
    for (float v : values) {
        const double d = static_cast<double>(v) - mean;
        const double d2 = d * d;
        sq += d2;
    }
    return {static_cast<float>(mean), static_cast<float>(sq / count)};
}

// Interpolates linearly between the two nearest ranks, sorting once for all the requested
// percentiles. Results keep the order of the request, which need not be sorted.
std::vector<float> percentiles_multi(std::span<const float> values, std::span<const double> percentiles) {
    std::vector<float> out(percentiles.size(), 0.0f);
    if (values.empty()) return out;
    std::vector<float> sorted(values.begin(), values.end());
    // A plain < is not a valid ordering for std::sort once a NaN is present. With this key,
    // positive NaNs end up last and can surface in high percentiles.
    std::sort(sorted.begin(), sorted.end(),
              [](float a, float b) { return total_order_key(a) < total_order_key(b); });
    if (sorted.size() == 1) {
        std::fill(out.begin(), out.end(), sorted[0]);
        return out;
    }
    const double top = static_cast<double>(sorted.size() - 1);
    for (std::size_t i = 0; i < percentiles.size(); ++i) {
        // Fractional rank in the sorted values. For 5 values the 90th percentile is rank 3.6,
        // which blends 0.4 of sorted[3] with 0.6 of sorted[4].
        double c = top * (percentiles[i] / 100.0);
        // Below 0 (or NaN) reads the first rank; past 100 the last one.
        if (!(c > 0.0)) c = 0.0;
        if (c > top) c = top;
        const double lo = std::floor(c);
        const double hi = std::ceil(c);
        const auto lo_i = static_cast<std::size_t>(lo);
        const auto hi_i = static_cast<std::size_t>(hi);
        // An exact rank returns the stored value untouched; the blend would multiply an infinity
        // by 0 and give NaN.
        if (lo_i == hi_i) {
            out[i] = sorted[lo_i];
            continue;
        }
        const auto f = static_cast<float>(c - lo);
        const float a = (1.0f - f) * sorted[lo_i];
        const float b = sorted[hi_i] * f;
        out[i] = a + b;
    }
    return out;
}

std::vector<float> percentiles_multi(std::span<const float> values, std::initializer_list<double> percentiles) {
    return percentiles_multi(values, std::span<const double>(percentiles.begin(), percentiles.size()));
}

// Returns the (x, y) centre of the window with the largest sum. Windows that cross the border gain
// nothing from outside, so on a map without negative values they tend to lose to windows that lie
// fully inside.
Result<std::pair<std::uint32_t, std::uint32_t>> salient_center(std::span<const float> image, std::uint32_t w,
                                                               std::uint32_t h, std::int32_t radius) {
    if (w < 3 || h < 3) return fail("salient centre needs at least 3x3 pixels, got {}x{}", w, h);
    require_plane(image, w, h);
    // Widened to 64 bits first, since doubling a large radius would overflow 32 bits.
    const std::int64_t window = 2 * std::int64_t{radius} + 1;
    // At least 3 and at most the shorter side; a negative radius also gives 3. The cap can make
    // the window even: a radius of 10 on an 8 x 20 plane gives 21, cut to 8.
    const auto k = window < 3 ? 3u : static_cast<std::uint32_t>(std::min<std::int64_t>(window, std::min(w, h)));
    const std::vector<float> sums = box_filter(image, w, h, k, false, true);
    float best = -std::numeric_limits<float>::infinity();
    std::size_t best_at = 0;
    for (std::size_t i = 0; i < sums.size(); ++i) {
        // The strict comparison keeps the first of equal windows in row order. NaN sums never win,
        // and if nothing wins the answer is (0, 0).
        if (sums[i] > best) {
            best = sums[i];
            best_at = i;
        }
    }
    return std::pair{static_cast<std::uint32_t>(best_at % w), static_cast<std::uint32_t>(best_at / w)};
}

std::vector<float> saliency(std::span<const float> image, std::uint32_t w, std::uint32_t h) {
    require_plane(image, w, h);
    if (w == 0 || h == 0) return {};
    constexpr std::uint32_t n = kSpectrumSide;
    constexpr std::size_t count = std::size_t{n} * n;

    // Both sides are squeezed to the same length whatever the aspect ratio; the final stretch
    // undoes the distortion.
    const std::vector<float> small = resize_area(image, w, h, n, n);

    std::vector<kiss_fft_cpx> spectrum(count);
    for (std::size_t i = 0; i < count; ++i) spectrum[i] = {small[i], 0.0f};
    const KissCfg forward(false);
    const KissCfg inverse(true);
    fft2d(forward, spectrum);

    // Log amplitude and phase of every coefficient.
    std::vector<float> log_amp(count);
    std::vector<float> phase(count);
    for (std::size_t i = 0; i < count; ++i) {
        const float a = std::hypot(spectrum[i].r, spectrum[i].i);
        // The small offset keeps the logarithm finite for a zero coefficient, where it gives about
        // -18.4 instead of minus infinity.
        log_amp[i] = std::log(a + 1e-8f);
        phase[i] = std::atan2(spectrum[i].i, spectrum[i].r);
    }

    // The residual: what the locally averaged log spectrum does not explain.
    const std::vector<float> averaged = box_filter(log_amp, n, n, 3, true, false);
    // Keeps the phase and replaces the amplitude by exp(residual). A coefficient that equals its 3
    // x 3 average gets amplitude 1, and one that stands out gets more.
    for (std::size_t i = 0; i < count; ++i) {
        const float residual = log_amp[i] - averaged[i];
        const float e = std::exp(residual);
        spectrum[i] = {e * std::cos(phase[i]), e * std::sin(phase[i])};
    }
    fft2d(inverse, spectrum);

    // Neither transform is normalised, so the round trip scales by 64 * 64 = 4096. Without this
    // factor the energy would be 4096 squared times larger and the 1e-8 threshold below would no
    // longer fit.
    constexpr float kInvCount = 1.0f / 4096.0f;
    std::vector<float> energy(count);
    for (std::size_t i = 0; i < count; ++i) {
        const float re = spectrum[i].r * kInvCount;
        const float im = spectrum[i].i * kInvCount;
        const float re2 = re * re;
        const float im2 = im * im;
        energy[i] = re2 + im2;
    }
    const std::vector<float> blurred = gaussian_blur(energy, n, n, 3.2f);
    const std::vector<float> wide = resize_linear_1d(blurred, n, n, w, 0);
    std::vector<float> map = resize_linear_1d(wide, w, n, h, 1);

    float lo = std::numeric_limits<float>::infinity();
    float hi = -std::numeric_limits<float>::infinity();
    for (float v : map) {
        // NaN pixels are left out of the range but remain NaN in a map that gets rescaled.
        if (std::isnan(v)) continue;
        lo = std::min(lo, v);
        hi = std::max(hi, v);
    }
    const float range = hi - lo;
    // Written as a negation so that a NaN range lands here too. A nearly flat map becomes all
    // zeros, since dividing by a tiny range would only magnify rounding noise. If every pixel is
    // NaN, the range is minus infinity and the result is zeros as well.
    if (!(static_cast<double>(range) > 1e-8)) {
        std::fill(map.begin(), map.end(), 0.0f);
        return map;
    }
    // Maps the smallest value to 0 and the largest to 1, so values compare within one image, not
    // between images.
    for (float& v : map) v = (v - lo) / range;
    return map;
}

}  // namespace quillo_core::saliency
