// Raster steps shared by every decoding road: allocation under a limit,
// flattening on white, EXIF orientation, and the triangle-filter reduction
// to the analysis size.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>

#include "core/decode/decode_caps.h"
#include "core/decode/image_resample.h"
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
    // A decoder that writes no alpha (JPEG) says so: nothing to look at.
    if (r.opaque) return;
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
    out.opaque = r.opaque;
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

// The size that fits max_side x max_side keeping the aspect ratio.
std::pair<std::uint32_t, std::uint32_t> fitted_size(std::uint32_t w, std::uint32_t h, std::uint32_t max_side) {
    const double ratio = std::min(static_cast<double>(max_side) / w, static_cast<double>(max_side) / h);
    return {static_cast<std::uint32_t>(std::max(1.0, std::round(w * ratio))),
            static_cast<std::uint32_t>(std::max(1.0, std::round(h * ratio)))};
}

Raster fit_raster(Raster r, std::uint32_t max_side) {
    std::uint32_t w = r.width, h = r.height;
    if (r.full_width && r.full_height) w = r.full_width, h = r.full_height;
    if (w == 0 || h == 0 || std::max(w, h) <= max_side) return r;
    const auto [nw, nh] = fitted_size(w, h, max_side);
    return resize_raster(std::move(r), nw, nh);
}

Raster resize_raster(Raster r, std::uint32_t nw, std::uint32_t nh) {
    const std::uint32_t w = r.width, h = r.height;
    if (w == 0 || h == 0 || nw == 0 || nh == 0 || (w == nw && h == nh)) return r;
    // The result goes into a vector, which the frame then takes without a
    // copy; the resampler holds only a few filtered rows besides it.
    std::vector<std::uint8_t> px(std::size_t{nw} * nh * 4);
    if (!image_resample::resample_into({r.px, r.bytes()}, w, h, 4, px, nw, nh, image_resample::Filter::Triangle))
        return r;
    Raster out;
    out.width = nw;
    out.height = nh;
    out.premultiplied = r.premultiplied;
    out.opaque = r.opaque;
    out.adopt(std::move(px));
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
