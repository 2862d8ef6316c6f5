// Raster steps shared by every decoding road: allocation under a limit,
// flattening on white, EXIF orientation, and the triangle-filter reduction
// to the analysis size.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>

#include "core/decode/decode_caps.h"
#include "core/decode/image_source/codecs.h"

namespace quillo_core::image_source::detail {

std::unique_ptr<std::uint8_t[]> alloc_pixels(std::uint32_t width, std::uint32_t height, unsigned channels,
                                             std::uint64_t limit) {
    if (!decode_caps::within_caps(width, height, channels)) return nullptr;
    // width * height < 2^64 always; times channels (at most 8) may not be.
    const std::uint64_t pixels = std::uint64_t{width} * height;
    if (pixels > limit / channels) return nullptr;
    const std::uint64_t n = pixels * channels;
    if (n > std::numeric_limits<std::size_t>::max()) return nullptr;
    return std::unique_ptr<std::uint8_t[]>(new (std::nothrow) std::uint8_t[static_cast<std::size_t>(n)]);
}

std::optional<Raster> alloc_raster(std::uint32_t width, std::uint32_t height, std::uint64_t limit) {
    auto px = alloc_pixels(width, height, 4, limit);
    if (!px) return std::nullopt;
    Raster r;
    r.adopt(std::move(px));
    r.width = width;
    r.height = height;
    return r;
}

Raster raster_from_frame(DecodedFrame f) {
    Raster r;
    r.width = f.width;
    r.height = f.height;
    // A short buffer (a caller's mistake) is padded with transparent black.
    f.rgba.resize(std::size_t{f.width} * f.height * 4);
    r.adopt(std::move(f.rgba));
    return r;
}

DecodedFrame frame_from_raster(Raster r) {
    DecodedFrame f;
    f.width = r.width;
    f.height = r.height;
    if (r.owns_vector()) {
        f.rgba = std::move(r).release_vector();
        f.rgba.resize(r.bytes());
    } else {
        f.rgba.assign(r.px, r.px + r.bytes());
    }
    return f;
}

void flatten_raster(Raster& r) {
    std::uint8_t* p = r.px;
    const std::size_t n = std::size_t{r.width} * r.height;
    for (std::size_t i = 0; i < n; ++i, p += 4) {
        const std::uint8_t alpha = p[3];
        if (alpha == 255) continue;
        const float a = static_cast<float>(alpha) / 255.0f;
        const float white = 255.0f * (1.0f - a);
        for (int c = 0; c < 3; ++c) {
            const float v = r.premultiplied ? p[c] + white : a * p[c] + white;
            p[c] = static_cast<std::uint8_t>(std::min(255.0f, std::round(v)));
        }
        p[3] = 255;
    }
    r.premultiplied = false;
}

Raster orient_raster(Raster r, std::uint16_t o) {
    if (o < 2 || o > 8) return r;
    const std::uint32_t w = r.width, h = r.height;
    const bool swap = o >= 5;
    Raster out;
    out.width = swap ? h : w;
    out.height = swap ? w : h;
    out.premultiplied = r.premultiplied;
    out.adopt(std::unique_ptr<std::uint8_t[]>(new std::uint8_t[r.bytes()]));
    const auto* src = reinterpret_cast<const std::uint32_t*>(r.px);
    auto* dst = reinterpret_cast<std::uint32_t*>(out.px);
    const std::size_t ow = out.width;
    for (std::uint32_t y = 0; y < h; ++y) {
        for (std::uint32_t x = 0; x < w; ++x) {
            std::size_t dx = x, dy = y;
            switch (o) {
                case 2: dx = w - 1 - x; break;
                case 3: dx = w - 1 - x; dy = h - 1 - y; break;
                case 4: dy = h - 1 - y; break;
                case 5: dx = y; dy = x; break;
                case 6: dx = h - 1 - y; dy = x; break;
                case 7: dx = h - 1 - y; dy = w - 1 - x; break;
                case 8: dx = y; dy = w - 1 - x; break;
            }
            std::memcpy(&dst[dy * ow + dx], &src[std::size_t{y} * w + x], 4);
        }
    }
    return out;
}

namespace {

// Filter taps of one axis for a triangle (tent) filter whose support widens
// with the reduction ratio, so every source pixel contributes.
struct Taps {
    std::vector<std::uint32_t> first;
    std::vector<std::uint32_t> count;
    std::vector<std::size_t> offset;
    std::vector<float> weight;
    std::uint32_t max_count = 0;
};

Taps make_taps(std::uint32_t src, std::uint32_t dst) {
    Taps t;
    const float ratio = static_cast<float>(src) / static_cast<float>(dst);
    const float sratio = std::max(ratio, 1.0f);
    const float support = sratio;
    for (std::uint32_t o = 0; o < dst; ++o) {
        const float centre = (static_cast<float>(o) + 0.5f) * ratio;
        const auto left = static_cast<std::int64_t>(
            std::clamp<float>(std::floor(centre - support), 0.0f, static_cast<float>(src - 1)));
        const auto right = static_cast<std::int64_t>(
            std::clamp<float>(std::ceil(centre + support), static_cast<float>(left + 1), static_cast<float>(src)));
        const float c = centre - 0.5f;
        t.first.push_back(static_cast<std::uint32_t>(left));
        t.offset.push_back(t.weight.size());
        float sum = 0;
        for (std::int64_t i = left; i < right; ++i) {
            const float w = std::max(0.0f, 1.0f - std::abs((static_cast<float>(i) - c) / sratio));
            t.weight.push_back(w);
            sum += w;
        }
        const auto n = static_cast<std::uint32_t>(right - left);
        for (std::uint32_t k = 0; k < n; ++k)
            t.weight[t.offset.back() + k] = sum > 0 ? t.weight[t.offset.back() + k] / sum : 1.0f / n;
        t.count.push_back(n);
        t.max_count = std::max(t.max_count, n);
    }
    return t;
}

}  // namespace

namespace {
// The size that fits max_side x max_side keeping the aspect ratio.
std::pair<std::uint32_t, std::uint32_t> fitted(std::uint32_t w, std::uint32_t h, std::uint32_t max_side) {
    const double ratio = std::min(static_cast<double>(max_side) / w, static_cast<double>(max_side) / h);
    return {static_cast<std::uint32_t>(std::max(1.0, std::round(w * ratio))),
            static_cast<std::uint32_t>(std::max(1.0, std::round(h * ratio)))};
}
}  // namespace

Raster fit_raster(Raster r, std::uint32_t max_side) {
    std::uint32_t w = r.width, h = r.height;
    if (r.full_width && r.full_height) w = r.full_width, h = r.full_height;
    if (w == 0 || h == 0 || std::max(w, h) <= max_side) return r;
    const auto [nw, nh] = fitted(w, h, max_side);
    return resize_raster(std::move(r), nw, nh);
}

Raster resize_raster(Raster r, std::uint32_t nw, std::uint32_t nh) {
    const std::uint32_t w = r.width, h = r.height;
    if (w == 0 || h == 0 || nw == 0 || nh == 0 || (w == nw && h == nh)) return r;

    const Taps tx = make_taps(w, nw);
    const Taps ty = make_taps(h, nh);

    // Rows reduced horizontally, kept in a ring just large enough for the
    // vertical filter's window, which only moves down.
    const std::uint32_t ring = ty.max_count + 1;
    std::vector<float> rows(std::size_t{ring} * nw * 4);
    std::vector<std::int64_t> tag(ring, -1);
    std::vector<float> srcf(std::size_t{w} * 4);
    auto hrow = [&](std::uint32_t y) -> const float* {
        const std::uint32_t slot = y % ring;
        float* out = rows.data() + std::size_t{slot} * nw * 4;
        if (tag[slot] == y) return out;
        const std::uint8_t* src = r.row(y);
        for (std::size_t i = 0; i < srcf.size(); ++i) srcf[i] = src[i];
        for (std::uint32_t o = 0; o < nw; ++o) {
            float a0 = 0, a1 = 0, a2 = 0, a3 = 0;
            const float* wt = tx.weight.data() + tx.offset[o];
            const float* s = srcf.data() + std::size_t{tx.first[o]} * 4;
            for (std::uint32_t k = 0, n = tx.count[o]; k < n; ++k, s += 4) {
                a0 += wt[k] * s[0], a1 += wt[k] * s[1], a2 += wt[k] * s[2], a3 += wt[k] * s[3];
            }
            float* d = out + std::size_t{o} * 4;
            d[0] = a0, d[1] = a1, d[2] = a2, d[3] = a3;
        }
        tag[slot] = y;
        return out;
    };

    Raster out;
    out.width = nw;
    out.height = nh;
    out.premultiplied = r.premultiplied;
    out.adopt(std::unique_ptr<std::uint8_t[]>(new std::uint8_t[out.bytes()]));
    std::vector<float> acc(std::size_t{nw} * 4);
    for (std::uint32_t y = 0; y < nh; ++y) {
        std::fill(acc.begin(), acc.end(), 0.0f);
        const float* wt = ty.weight.data() + ty.offset[y];
        for (std::uint32_t k = 0; k < ty.count[y]; ++k) {
            const float* row = hrow(ty.first[y] + k);
            const float wk = wt[k];
            float* a = acc.data();
            for (std::size_t i = 0, n = acc.size(); i < n; ++i) a[i] += wk * row[i];
        }
        std::uint8_t* dst = out.row(y);
        // Values are never negative: adding one half and truncating rounds
        // halves up, as rounding away from zero does.
        for (std::size_t i = 0; i < acc.size(); ++i)
            dst[i] = static_cast<std::uint8_t>(std::min(acc[i], 255.0f) + 0.5f);
    }
    return out;
}

DecodedFrame finish_raster(Raster r, std::uint16_t orientation) {
    flatten_raster(r);
    // Reducing before turning gives the same picture (the filter treats both
    // axes alike) and turns at most 1600 x 1600 pixels.
    r = fit_raster(std::move(r), kAnalysisMaxSide);
    r = orient_raster(std::move(r), orientation);
    return frame_from_raster(std::move(r));
}

}  // namespace quillo_core::image_source::detail
