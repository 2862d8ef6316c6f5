// JPEG through libjpeg-turbo, scaled in the DCT where that saves work.
#include <algorithm>
#include <climits>
#include <memory>

#include <turbojpeg.h>

#include "core/decode/decode_caps.h"
#include "core/decode/image_source/codecs.h"

namespace quillo_core::image_source {
namespace {

struct TjDeleter {
    void operator()(void* h) const { tjDestroy(h); }
};

}  // namespace

namespace detail {

std::optional<Raster> decode_jpeg(Bytes b, std::uint64_t limit, std::uint32_t keep_side) {
    if (b.size() < 4 || b.size() > ULONG_MAX) return std::nullopt;
    std::unique_ptr<void, TjDeleter> tj(tjInitDecompress());
    if (!tj) return std::nullopt;
    int w = 0, h = 0, subsamp = 0, colorspace = 0;
    if (tjDecompressHeader3(tj.get(), b.data(), static_cast<unsigned long>(b.size()), &w, &h, &subsamp,
                            &colorspace) != 0)
        return std::nullopt;
    if (w <= 0 || h <= 0) return std::nullopt;
    const bool cmyk = colorspace == TJCS_CMYK || colorspace == TJCS_YCCK;
    const unsigned comps = colorspace == TJCS_GRAY ? 1 : cmyk ? 4 : 3;
    // The full-size picture must fit the limit, as a decode without scaling
    // would need it; progressive files hold their coefficients at full size.
    if (!decode_caps::within_caps(w, h, comps) || std::uint64_t(w) * std::uint64_t(h) > limit / comps)
        return std::nullopt;

    // The smallest DCT scale whose longer side still reaches keep_side; the
    // triangle filter does the rest of the reduction.
    tjscalingfactor best{1, 1};
    if (static_cast<std::uint32_t>(std::max(w, h)) > keep_side) {
        int count = 0;
        const tjscalingfactor* factors = tjGetScalingFactors(&count);
        std::uint64_t best_area = std::uint64_t(w) * std::uint64_t(h);
        for (int i = 0; factors && i < count; ++i) {
            const tjscalingfactor f = factors[i];
            if (f.num >= f.denom) continue;
            const int sw = TJSCALED(w, f), sh = TJSCALED(h, f);
            if (static_cast<std::uint32_t>(std::max(sw, sh)) < keep_side) continue;
            const std::uint64_t area = std::uint64_t(sw) * std::uint64_t(sh);
            if (area < best_area) {
                best = f;
                best_area = area;
            }
        }
    }
    const int sw = TJSCALED(w, best), sh = TJSCALED(h, best);
    auto r = alloc_raster(static_cast<std::uint32_t>(sw), static_cast<std::uint32_t>(sh), limit);
    if (!r) return std::nullopt;
    // LIMITSCANS refuses progressive files with absurd numbers of scans, a
    // known way to make a tiny file take minutes.
    const int rc = tjDecompress2(tj.get(), b.data(), static_cast<unsigned long>(b.size()), r->px, sw, 0, sh,
                                 cmyk ? TJPF_CMYK : TJPF_RGBA, TJFLAG_LIMITSCANS);
    // A warning (a truncated or slightly damaged file) still gives a picture.
    if (rc != 0 && tjGetErrorCode(tj.get()) != TJERR_WARNING) return std::nullopt;
    if (sw != w || sh != h) {
        r->full_width = static_cast<std::uint32_t>(w);
        r->full_height = static_cast<std::uint32_t>(h);
    }
    if (cmyk) {
        // Photoshop stores CMYK JPEGs inverted: the samples are 255 - ink.
        std::uint8_t* p = r->px;
        for (std::size_t i = 0, n = std::size_t(sw) * sh; i < n; ++i, p += 4) {
            const unsigned k = p[3];
            p[0] = static_cast<std::uint8_t>(p[0] * k / 255);
            p[1] = static_cast<std::uint8_t>(p[1] * k / 255);
            p[2] = static_cast<std::uint8_t>(p[2] * k / 255);
            p[3] = 255;
        }
    }
    return r;
}

}  // namespace detail

std::expected<DecodedFrame, FullJpegError> decode_jpeg_full(std::span<const std::uint8_t> bytes) {
    using Kind = FullJpegError::Kind;
    std::unique_ptr<void, TjDeleter> tj(tjInitDecompress());
    if (!tj) return std::unexpected(FullJpegError{Kind::NotDecoded, "not a JPEG"});
    auto* src = const_cast<unsigned char*>(bytes.data());
    const auto len = static_cast<unsigned long>(std::min<std::size_t>(bytes.size(), ULONG_MAX));
    int w = 0, h = 0, subsamp = 0, colorspace = 0;
    if (tjDecompressHeader3(tj.get(), src, len, &w, &h, &subsamp, &colorspace) != 0 || w <= 0 || h <= 0)
        return std::unexpected(FullJpegError{Kind::NotDecoded, tjGetErrorStr2(tj.get())});
    // The header alone must not decide how much memory a request takes.
    if (!decode_caps::within_caps(static_cast<std::uint64_t>(w), static_cast<std::uint64_t>(h)))
        return std::unexpected(FullJpegError{Kind::TooLarge, decode_caps::too_large(w, h)});
    DecodedFrame img;
    img.width = static_cast<std::uint32_t>(w);
    img.height = static_cast<std::uint32_t>(h);
    img.rgba.assign(std::size_t{img.width} * 4 * img.height, 0);
    if (tjDecompress2(tj.get(), src, len, img.rgba.data(), w, w * 4, h, TJPF_RGBA, 0) != 0)
        return std::unexpected(FullJpegError{Kind::NotDecoded, tjGetErrorStr2(tj.get())});
    return img;
}

}  // namespace quillo_core::image_source
