#include "core/decode/image_resample.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace quillo_core::image_resample {

namespace {

float lanczos3(float x) {
    x = std::abs(x);
    if (x < 1e-6f) return 1.0f;
    if (x >= 3.0f) return 0.0f;
    const float px = std::numbers::pi_v<float> * x;
    return 3.0f * std::sin(px) * std::sin(px / 3.0f) / (px * px);
}

float triangle(float x) { return std::max(0.0f, 1.0f - std::abs(x)); }

// Taps of one axis: for each output position, the first source index, the
// number of taps and where its normalised weights start.
struct Taps {
    std::vector<std::uint32_t> first;
    std::vector<std::uint32_t> count;
    std::vector<std::size_t> offset;
    std::vector<float> weight;
};

Taps make_taps(std::uint32_t src, std::uint32_t dst, Filter filter) {
    Taps t;
    const float radius = filter == Filter::Lanczos3 ? 3.0f : 1.0f;
    const float ratio = static_cast<float>(src) / static_cast<float>(dst);
    const float scale = std::max(ratio, 1.0f);
    const float support = radius * scale;
    t.first.reserve(dst);
    t.count.reserve(dst);
    t.offset.reserve(dst);
    for (std::uint32_t o = 0; o < dst; ++o) {
        const float centre = (static_cast<float>(o) + 0.5f) * ratio;
        const auto left = static_cast<std::int64_t>(
            std::clamp(std::floor(centre - support), 0.0f, static_cast<float>(src - 1)));
        const auto right = static_cast<std::int64_t>(
            std::clamp(std::ceil(centre + support), static_cast<float>(left + 1), static_cast<float>(src)));
        t.first.push_back(static_cast<std::uint32_t>(left));
        t.offset.push_back(t.weight.size());
        float sum = 0;
        for (std::int64_t i = left; i < right; ++i) {
            const float x = (static_cast<float>(i) + 0.5f - centre) / scale;
            const float w = filter == Filter::Lanczos3 ? lanczos3(x) : triangle(x);
            t.weight.push_back(w);
            sum += w;
        }
        const auto n = static_cast<std::uint32_t>(right - left);
        for (std::uint32_t k = 0; k < n; ++k) {
            float& w = t.weight[t.offset.back() + k];
            w = sum != 0 ? w / sum : 1.0f / static_cast<float>(n);
        }
        t.count.push_back(n);
    }
    return t;
}

}  // namespace

std::vector<std::uint8_t> resample(std::span<const std::uint8_t> px, std::uint32_t w, std::uint32_t h,
                                   unsigned channels, std::uint32_t nw, std::uint32_t nh, Filter filter) {
    const std::size_t row = std::size_t{w} * channels;
    if (w == 0 || h == 0 || nw == 0 || nh == 0 || channels == 0 || px.size() / row < h) return {};
    if (w == nw && h == nh) return {px.begin(), px.begin() + static_cast<std::ptrdiff_t>(row * h)};

    // Horizontal pass into a float buffer of nw x h, then vertical pass.
    const Taps tx = make_taps(w, nw, filter);
    const std::size_t mid_row = std::size_t{nw} * channels;
    std::vector<float> mid(mid_row * h);
    for (std::uint32_t y = 0; y < h; ++y) {
        const std::uint8_t* src = px.data() + row * y;
        float* out = mid.data() + mid_row * y;
        for (std::uint32_t o = 0; o < nw; ++o) {
            const float* wt = tx.weight.data() + tx.offset[o];
            const std::uint8_t* s = src + std::size_t{tx.first[o]} * channels;
            float acc[4] = {0, 0, 0, 0};
            for (std::uint32_t k = 0, n = tx.count[o]; k < n; ++k, s += channels)
                for (unsigned c = 0; c < channels && c < 4; ++c) acc[c] += wt[k] * static_cast<float>(s[c]);
            for (unsigned c = 0; c < channels && c < 4; ++c) out[std::size_t{o} * channels + c] = acc[c];
        }
    }

    const Taps ty = make_taps(h, nh, filter);
    std::vector<std::uint8_t> out(mid_row * nh);
    std::vector<float> acc(mid_row);
    for (std::uint32_t y = 0; y < nh; ++y) {
        std::fill(acc.begin(), acc.end(), 0.0f);
        const float* wt = ty.weight.data() + ty.offset[y];
        for (std::uint32_t k = 0; k < ty.count[y]; ++k) {
            const float* src = mid.data() + mid_row * (ty.first[y] + k);
            const float wk = wt[k];
            for (std::size_t i = 0; i < mid_row; ++i) acc[i] += wk * src[i];
        }
        std::uint8_t* dst = out.data() + mid_row * y;
        for (std::size_t i = 0; i < mid_row; ++i)
            dst[i] = static_cast<std::uint8_t>(std::min(std::max(acc[i], 0.0f) + 0.5f, 255.0f));
    }
    return out;
}

std::vector<std::uint8_t> rgba_to_rgb(std::span<const std::uint8_t> rgba) {
    std::vector<std::uint8_t> rgb(rgba.size() / 4 * 3);
    for (std::size_t i = 0, j = 0; i + 3 < rgba.size(); i += 4, j += 3) {
        rgb[j] = rgba[i];
        rgb[j + 1] = rgba[i + 1];
        rgb[j + 2] = rgba[i + 2];
    }
    return rgb;
}

std::uint32_t scaled_side(std::uint32_t side, float scale) {
    const float v = std::round(static_cast<float>(side) * scale);
    return v < 1.0f ? 1u : static_cast<std::uint32_t>(v);
}

std::pair<std::uint32_t, std::uint32_t> fit_inside(std::uint32_t w, std::uint32_t h, std::uint32_t max_side) {
    if (w == 0 || h == 0) return {w, h};
    if (w >= h) {
        const double o = std::round(static_cast<double>(h) * max_side / w);
        return {max_side, static_cast<std::uint32_t>(std::max(1.0, o))};
    }
    const double o = std::round(static_cast<double>(w) * max_side / h);
    return {static_cast<std::uint32_t>(std::max(1.0, o)), max_side};
}

}  // namespace quillo_core::image_resample
