// TIFF through libtiff, read from memory with its own error handlers (the
// global ones print to standard error and are shared by every thread).
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <new>
#include <numeric>
#include <vector>

#include <tiffio.h>

#include "core/decode/decode_caps.h"
#include "core/decode/image_source/codecs.h"

namespace quillo_core::image_source::detail {
namespace {

struct MemFile {
    Bytes b;
    std::uint64_t pos = 0;
};

tmsize_t read_proc(thandle_t h, void* buf, tmsize_t n) {
    auto* f = static_cast<MemFile*>(h);
    if (n < 0) return -1;
    const std::uint64_t avail = f->pos < f->b.size() ? f->b.size() - f->pos : 0;
    const std::uint64_t k = std::min<std::uint64_t>(static_cast<std::uint64_t>(n), avail);
    if (k) std::memcpy(buf, f->b.data() + f->pos, k);
    f->pos += k;
    return static_cast<tmsize_t>(k);
}
tmsize_t write_proc(thandle_t, void*, tmsize_t) { return -1; }
toff_t seek_proc(thandle_t h, toff_t off, int whence) {
    auto* f = static_cast<MemFile*>(h);
    std::uint64_t base = 0;
    if (whence == SEEK_CUR)
        base = f->pos;
    else if (whence == SEEK_END)
        base = f->b.size();
    else if (whence != SEEK_SET)
        return static_cast<toff_t>(-1);
    if (off > UINT64_MAX - base) return static_cast<toff_t>(-1);
    f->pos = base + off;
    return f->pos;
}
int close_proc(thandle_t) { return 0; }
toff_t size_proc(thandle_t h) { return static_cast<MemFile*>(h)->b.size(); }
int map_proc(thandle_t, void**, toff_t*) { return 0; }
void unmap_proc(thandle_t, void*, toff_t) {}
int quiet(TIFF*, void*, const char*, const char*, va_list) { return 1; }

struct TiffCloser {
    void operator()(TIFF* t) const { TIFFClose(t); }
};
struct OptionsFree {
    void operator()(TIFFOpenOptions* o) const { TIFFOpenOptionsFree(o); }
};

// IEEE half precision to single.
float half_to_float(std::uint16_t h) {
    const std::uint32_t sign = (h >> 15) & 1, exp = (h >> 10) & 31, frac = h & 1023;
    float v;
    if (exp == 0)
        v = std::ldexp(static_cast<float>(frac), -24);
    else if (exp == 31)
        v = frac ? NAN : INFINITY;
    else
        v = std::ldexp(static_cast<float>(frac | 1024), static_cast<int>(exp) - 25);
    return sign ? -v : v;
}

// A linear float sample as 8 bits: clamped to 0..1, scaled, rounded.
std::uint8_t float_to_8(float v) {
    if (!(v > 0)) return 0;  // also NaN
    if (v >= 1) return 255;
    return static_cast<std::uint8_t>(v * 255.0f + 0.5f);
}

// Floating-point TIFFs (HDR merges), which libtiff's RGBA reader refuses:
// grey or RGB, with or without alpha, samples interleaved in strips.
std::optional<Raster> decode_float_tiff(TIFF* tif, std::uint64_t limit) {
    std::uint16_t bps = 0, spp = 0, planar = 0, photometric = 0;
    std::uint32_t w = 0, h = 0;
    TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &bps);
    TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &spp);
    TIFFGetFieldDefaulted(tif, TIFFTAG_PLANARCONFIG, &planar);
    if (!TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &photometric) || !TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &w) ||
        !TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &h))
        return std::nullopt;
    if ((bps != 16 && bps != 32) || planar != PLANARCONFIG_CONTIG || TIFFIsTiled(tif)) return std::nullopt;
    const bool grey = photometric == PHOTOMETRIC_MINISBLACK;
    if (!grey && photometric != PHOTOMETRIC_RGB) return std::nullopt;
    const unsigned colours = grey ? 1 : 3;
    if (spp < colours) return std::nullopt;
    const bool alpha = spp > colours;
    std::uint16_t extra_count = 0;
    std::uint16_t* extra = nullptr;
    const bool associated = alpha && TIFFGetField(tif, TIFFTAG_EXTRASAMPLES, &extra_count, &extra) &&
                            extra_count > 0 && extra[0] == EXTRASAMPLE_ASSOCALPHA;
    auto r = alloc_raster(w, h, limit);
    if (!r) return std::nullopt;
    const std::uint64_t line = std::uint64_t{w} * spp * (bps / 8);
    if (static_cast<std::uint64_t>(TIFFScanlineSize64(tif)) != line) return std::nullopt;
    std::vector<std::uint8_t> buf(static_cast<std::size_t>(line));
    auto sample = [&](std::size_t i) {
        if (bps == 32) {
            float f;
            std::memcpy(&f, buf.data() + i * 4, 4);
            return f;
        }
        std::uint16_t v;
        std::memcpy(&v, buf.data() + i * 2, 2);
        return half_to_float(v);
    };
    // Rows in order: compressed strips cannot be read at random.
    for (std::uint32_t y = 0; y < h; ++y) {
        if (TIFFReadScanline(tif, buf.data(), y, 0) != 1) return std::nullopt;
        std::uint8_t* d = r->row(y);
        for (std::uint32_t x = 0; x < w; ++x, d += 4) {
            const std::size_t s = std::size_t{x} * spp;
            for (unsigned c = 0; c < 3; ++c) d[c] = float_to_8(sample(s + (grey ? 0 : c)));
            d[3] = alpha ? float_to_8(sample(s + colours)) : 255;
        }
    }
    r->premultiplied = associated;
    return r;
}

// Largest region read at once on the reduced road, in bytes of RGBA.
constexpr std::uint64_t kRegionBytes = 32ull << 20;

std::uint64_t round_up(std::uint64_t v, std::uint64_t m) { return (v + m - 1) / m * m; }

// The picture of `img` reduced by `k` in both directions (each output pixel
// the mean of a k x k block) while it is read, region by region: no more
// than one region of the full picture is ever held. Regions span whole
// tiles or strips where that fits, so each is decoded about once, and
// whole blocks, so every output row is finished within one band of rows.
std::optional<Raster> read_reduced(TIFF* tif, TIFFRGBAImage& img, std::uint32_t k, std::uint64_t limit) {
    const std::uint32_t w = img.width, h = img.height;
    const std::uint32_t ow = (w + k - 1) / k, oh = (h + k - 1) / k;
    auto out = alloc_raster(ow, oh, limit);
    if (!out) return std::nullopt;
    std::uint32_t unit_w = w, unit_h = 1;
    if (TIFFIsTiled(tif)) {
        TIFFGetField(tif, TIFFTAG_TILEWIDTH, &unit_w);
        TIFFGetField(tif, TIFFTAG_TILELENGTH, &unit_h);
    } else {
        TIFFGetFieldDefaulted(tif, TIFFTAG_ROWSPERSTRIP, &unit_h);
    }
    unit_w = std::clamp<std::uint32_t>(unit_w, 1, w);
    unit_h = std::clamp<std::uint32_t>(unit_h, 1, h);
    // Region edges fall on whole blocks, and on whole chroma cells of a
    // subsampled YCbCr picture (at most 4 x 4), which libtiff cannot start
    // reading inside.
    const std::uint64_t cell = std::lcm<std::uint64_t>(k, 4);
    std::uint64_t band = std::lcm<std::uint64_t>(unit_h, cell);
    if (band * w * 4 > kRegionBytes) band = round_up(unit_h, cell);
    if (band * w * 4 > kRegionBytes) band = round_up(std::min<std::uint64_t>(unit_h, 256), cell);
    band = std::min<std::uint64_t>(band, round_up(h, k));
    const std::uint64_t rows = std::min<std::uint64_t>(band, h);
    // Columns: the whole width when a band of it fits, else whole tiles
    // (or blocks) of it.
    std::uint64_t cols = w;
    if (rows * w * 4 > kRegionBytes) {
        const std::uint64_t step = std::lcm<std::uint64_t>(TIFFIsTiled(tif) ? unit_w : 1, cell);
        cols = std::max<std::uint64_t>(step, kRegionBytes / (rows * 4) / step * step);
        if (cols * rows * 4 > kRegionBytes) cols = cell;
    }
    auto region = alloc_pixels(static_cast<std::uint32_t>(std::min<std::uint64_t>(cols, w)),
                               static_cast<std::uint32_t>(rows), 4, kRegionBytes);
    if (!region) return std::nullopt;
    auto* px = reinterpret_cast<std::uint32_t*>(region.get());
    std::vector<std::uint32_t> sums(static_cast<std::size_t>(band / k) * ow * 4);
    for (std::uint64_t y0 = 0; y0 < h; y0 += band) {
        const auto rh = static_cast<std::uint32_t>(std::min<std::uint64_t>(band, h - y0));
        std::fill(sums.begin(), sums.end(), 0);
        for (std::uint64_t x0 = 0; x0 < w; x0 += cols) {
            const auto rw = static_cast<std::uint32_t>(std::min<std::uint64_t>(cols, w - x0));
            img.row_offset = static_cast<int>(y0);
            img.col_offset = static_cast<int>(x0);
            if (TIFFRGBAImageGet(&img, px, rw, rh) != 1) return std::nullopt;
            for (std::uint32_t y = 0; y < rh; ++y) {
                std::uint32_t* acc = sums.data() + (std::size_t{y / k} * ow + x0 / k) * 4;
                const std::uint32_t* src = px + std::size_t{y} * rw;
                for (std::uint32_t x = 0; x < rw; ++x) {
                    std::uint32_t* a = acc + std::size_t{x / k} * 4;
                    const std::uint32_t v = src[x];
                    a[0] += TIFFGetR(v), a[1] += TIFFGetG(v), a[2] += TIFFGetB(v), a[3] += TIFFGetA(v);
                }
            }
        }
        for (std::uint32_t by = 0; by * k < rh; ++by) {
            const std::uint32_t oy = static_cast<std::uint32_t>(y0 / k) + by;
            const std::uint32_t bh = std::min(k, rh - by * k);
            std::uint8_t* d = out->row(oy);
            const std::uint32_t* a = sums.data() + std::size_t{by} * ow * 4;
            for (std::uint32_t ox = 0; ox < ow; ++ox, d += 4, a += 4) {
                const std::uint32_t n = bh * std::min(k, w - ox * k);
                for (int c = 0; c < 4; ++c) d[c] = static_cast<std::uint8_t>((a[c] + n / 2) / n);
            }
        }
    }
    out->full_width = w;
    out->full_height = h;
    return out;
}

// An uncompressed, interleaved 8-bit RGB or RGBA picture in strips, the
// form a rendering hands over, copied straight out of the file's bytes:
// the general reader converts it pixel by pixel and copies it twice. Only a
// picture that is opaque throughout is taken here, where the general road
// gives exactly the same pixels; anything else (a partly transparent
// picture included) returns none and goes the general way.
std::optional<Raster> read_plain_strips(TIFF* tif, Bytes b, std::uint64_t limit) {
    std::uint16_t bps = 0, spp = 0, planar = 0, photometric = 0, compression = 0;
    std::uint32_t w = 0, h = 0, rps = 0;
    TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &bps);
    TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &spp);
    TIFFGetFieldDefaulted(tif, TIFFTAG_PLANARCONFIG, &planar);
    TIFFGetFieldDefaulted(tif, TIFFTAG_COMPRESSION, &compression);
    if (!TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &photometric) || !TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &w) ||
        !TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &h))
        return std::nullopt;
    if (bps != 8 || planar != PLANARCONFIG_CONTIG || compression != COMPRESSION_NONE ||
        photometric != PHOTOMETRIC_RGB || TIFFIsTiled(tif) || w == 0 || h == 0)
        return std::nullopt;
    if (spp == 4) {
        std::uint16_t extra_count = 0;
        std::uint16_t* extra = nullptr;
        if (!TIFFGetField(tif, TIFFTAG_EXTRASAMPLES, &extra_count, &extra) || extra_count != 1 ||
            (extra[0] != EXTRASAMPLE_ASSOCALPHA && extra[0] != EXTRASAMPLE_UNASSALPHA))
            return std::nullopt;
    } else if (spp != 3) {
        return std::nullopt;
    }
    // Within the caps, so no size below can overflow.
    if (!decode_caps::within_caps(w, h, 4) || std::uint64_t{w} * h > limit / 4) return std::nullopt;
    TIFFGetFieldDefaulted(tif, TIFFTAG_ROWSPERSTRIP, &rps);
    rps = std::clamp<std::uint32_t>(rps, 1, h);
    const std::uint64_t strips = (std::uint64_t{h} + rps - 1) / rps;
    std::uint64_t* offsets = nullptr;
    std::uint64_t* counts = nullptr;
    if (TIFFNumberOfStrips(tif) != strips || !TIFFGetField(tif, TIFFTAG_STRIPOFFSETS, &offsets) ||
        !TIFFGetField(tif, TIFFTAG_STRIPBYTECOUNTS, &counts) || !offsets || !counts)
        return std::nullopt;
    const std::uint64_t line = std::uint64_t{w} * spp;
    for (std::uint64_t s = 0; s < strips; ++s) {
        const std::uint64_t rows = std::min<std::uint64_t>(rps, h - s * rps);
        const std::uint64_t need = rows * line;
        if (counts[s] < need || offsets[s] > b.size() || b.size() - offsets[s] < need) return std::nullopt;
    }
    // Held in a vector from the start, so the frame takes it without a copy.
    std::optional<Raster> r(std::in_place);
    try {
        r->adopt(std::vector<std::uint8_t>(std::size_t{w} * h * 4));
    } catch (const std::bad_alloc&) {
        return std::nullopt;
    }
    r->width = w;
    r->height = h;
    std::uint8_t alpha_and = 255;
    for (std::uint64_t s = 0; s < strips; ++s) {
        const std::uint64_t y0 = s * rps;
        const std::uint64_t rows = std::min<std::uint64_t>(rps, h - y0);
        const std::uint8_t* src = b.data() + offsets[s];
        std::uint8_t* d = r->row(static_cast<std::uint32_t>(y0));
        if (spp == 4) {
            std::memcpy(d, src, rows * line);
            for (std::uint64_t i = 3; i < rows * line; i += 4) alpha_and &= d[i];
        } else {
            for (std::uint64_t i = 0, n = rows * w; i < n; ++i, src += 3, d += 4) {
                d[0] = src[0], d[1] = src[1], d[2] = src[2], d[3] = 255;
            }
        }
    }
    if (alpha_and != 255) return std::nullopt;
    r->opaque = true;
    return r;
}

}  // namespace

std::optional<Raster> decode_tiff(Bytes b, std::uint64_t limit, std::uint32_t keep_side) {
    if (b.size() < 8) return std::nullopt;
    std::unique_ptr<TIFFOpenOptions, OptionsFree> opts(TIFFOpenOptionsAlloc());
    if (!opts) return std::nullopt;
    TIFFOpenOptionsSetErrorHandlerExtR(opts.get(), quiet, nullptr);
    TIFFOpenOptionsSetWarningHandlerExtR(opts.get(), quiet, nullptr);
    // No single buffer of libtiff's own may exceed what a decoded picture
    // may.
    TIFFOpenOptionsSetMaxSingleMemAlloc(
        opts.get(), static_cast<tmsize_t>(std::min<std::uint64_t>(limit, decode_caps::kMaxDecodedBytes)));
    MemFile file{b, 0};
    // "m": never map, so libtiff can never touch the caller's bytes.
    std::unique_ptr<TIFF, TiffCloser> tif(TIFFClientOpenExt("memory", "rm", &file, read_proc, write_proc, seek_proc,
                                                            close_proc, size_proc, map_proc, unmap_proc,
                                                            opts.get()));
    if (!tif) return std::nullopt;
    std::uint16_t format = SAMPLEFORMAT_UINT;
    TIFFGetFieldDefaulted(tif.get(), TIFFTAG_SAMPLEFORMAT, &format);
    if (format == SAMPLEFORMAT_IEEEFP) return decode_float_tiff(tif.get(), limit);
    char emsg[1024] = {};
    if (!TIFFRGBAImageOK(tif.get(), emsg)) return std::nullopt;
    TIFFRGBAImage img;
    if (!TIFFRGBAImageBegin(&img, tif.get(), 1, emsg)) return std::nullopt;
    // Rows as stored, top first: the EXIF orientation is applied later, as
    // for every other format.
    img.req_orientation = img.orientation;
    // libtiff hands back colour multiplied by alpha for either kind of
    // extra alpha sample.
    const bool premultiplied = img.alpha != 0;
    std::optional<Raster> r;
    bool ok = false;
    const std::uint32_t longer = std::max(img.width, img.height);
    // The limit bounds the picture a file may declare; what is held is the
    // full raster only when no smaller one serves the caller.
    if (img.width > 0 && img.height > 0 && std::uint64_t{img.width} * img.height <= limit / 4) {
        const std::uint32_t k = keep_side ? longer / keep_side : 1;
        if (k >= 2) {
            r = read_reduced(tif.get(), img, k, limit);
            ok = r.has_value();
        } else if ((r = read_plain_strips(tif.get(), b, limit))) {
            TIFFRGBAImageEnd(&img);
            return r;
        } else if ((r = alloc_raster(img.width, img.height, limit))) {
            ok = TIFFRGBAImageGet(&img, reinterpret_cast<std::uint32_t*>(r->px), img.width, img.height) == 1;
        }
    }
    TIFFRGBAImageEnd(&img);
    if (!ok) return std::nullopt;
    r->premultiplied = premultiplied;
    return r;
}

}  // namespace quillo_core::image_source::detail
