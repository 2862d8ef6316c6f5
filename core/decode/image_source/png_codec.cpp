// PNG through libpng, every colour type expanded to 8-bit RGBA.
//
// libpng reports errors by longjmp: everything that changes after setjmp
// lives behind a pointer set before it, so no local is left indeterminate.
#include <csetjmp>
#include <cstring>

#include <png.h>

#include "core/decode/image_source/codecs.h"

namespace quillo_core::image_source::detail {
namespace {

struct PngState {
    Bytes in;
    std::size_t pos = 0;
    std::uint64_t limit = 0;
    std::optional<Raster> out;
    std::vector<png_bytep> rows;
};

void read_fn(png_structp png, png_bytep dst, png_size_t n) {
    auto* s = static_cast<PngState*>(png_get_io_ptr(png));
    if (n > s->in.size() - s->pos) png_error(png, "truncated");
    std::memcpy(dst, s->in.data() + s->pos, n);
    s->pos += n;
}

void error_fn(png_structp png, png_const_charp) { png_longjmp(png, 1); }
void warning_fn(png_structp, png_const_charp) {}

bool read_png(png_structp png, png_infop info, PngState* s) {
    if (setjmp(png_jmpbuf(png))) return false;
    png_set_read_fn(png, s, read_fn);
    png_set_user_limits(png, 0x7fffffff, 0x7fffffff);
    png_read_info(png, info);
    const png_uint_32 w = png_get_image_width(png, info);
    const png_uint_32 h = png_get_image_height(png, info);
    s->out = alloc_raster(w, h, s->limit);
    if (!s->out) return false;

    const int type = png_get_color_type(png, info);
    png_set_expand(png);  // palette and low-bit grey to 8 bits, tRNS to alpha
    png_set_scale_16(png);
    if (type == PNG_COLOR_TYPE_GRAY || type == PNG_COLOR_TYPE_GRAY_ALPHA) png_set_gray_to_rgb(png);
    png_set_add_alpha(png, 0xFF, PNG_FILLER_AFTER);  // no-op when alpha is there
    png_set_interlace_handling(png);
    png_read_update_info(png, info);
    if (png_get_rowbytes(png, info) != std::size_t{w} * 4) return false;

    s->rows.resize(h);
    for (png_uint_32 y = 0; y < h; ++y) s->rows[y] = s->out->row(y);
    png_read_image(png, s->rows.data());
    return true;
}

}  // namespace

std::optional<Raster> decode_png(Bytes b, std::uint64_t limit) {
    if (b.size() < 8 || png_sig_cmp(b.data(), 0, 8) != 0) return std::nullopt;
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, error_fn, warning_fn);
    if (!png) return std::nullopt;
    png_infop info = png_create_info_struct(png);
    if (!info) {
        png_destroy_read_struct(&png, nullptr, nullptr);
        return std::nullopt;
    }
    auto state = std::make_unique<PngState>();
    state->in = b;
    state->limit = limit;
    const bool ok = read_png(png, info, state.get());
    png_destroy_read_struct(&png, &info, nullptr);
    if (!ok) return std::nullopt;
    return std::move(state->out);
}

}  // namespace quillo_core::image_source::detail
