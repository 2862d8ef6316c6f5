// TIFF through libtiff, read from memory with its own error handlers (the
// global ones print to standard error and are shared by every thread).
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#include <tiffio.h>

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

}  // namespace

std::optional<Raster> decode_tiff(Bytes b, std::uint64_t limit) {
    if (b.size() < 8) return std::nullopt;
    std::unique_ptr<TIFFOpenOptions, OptionsFree> opts(TIFFOpenOptionsAlloc());
    if (!opts) return std::nullopt;
    TIFFOpenOptionsSetErrorHandlerExtR(opts.get(), quiet, nullptr);
    TIFFOpenOptionsSetWarningHandlerExtR(opts.get(), quiet, nullptr);
    // No single buffer of libtiff's own may exceed what the picture may.
    TIFFOpenOptionsSetMaxSingleMemAlloc(opts.get(), static_cast<tmsize_t>(std::min<std::uint64_t>(limit, INT64_MAX)));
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
    auto r = alloc_raster(img.width, img.height, limit);
    bool ok = false;
    if (r) {
        ok = TIFFRGBAImageGet(&img, reinterpret_cast<std::uint32_t*>(r->px), img.width, img.height) == 1;
        // libtiff hands back colour multiplied by alpha for either kind of
        // extra alpha sample.
        r->premultiplied = img.alpha != 0;
    }
    TIFFRGBAImageEnd(&img);
    if (!ok) return std::nullopt;
    return r;
}

}  // namespace quillo_core::image_source::detail
