// TIFF through libtiff, read from memory with its own error handlers (the
// global ones print to standard error and are shared by every thread).
#include <algorithm>
#include <cstdio>
#include <cstring>

#include <tiffio.h>

#include "core/image_source/codecs.h"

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
