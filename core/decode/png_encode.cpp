/*
 * Both public functions hand their channel count and colour type to encode, which has libpng write
 * into a vector through the append callback. A libpng error jumps back to the setjmp point, where
 * libpng's structures are destroyed and none is returned.
 */
#include "core/decode/png_encode.h"

#include <png.h>

namespace quillo_core::png_encode {

namespace {

void append(png_structp png, png_bytep data, png_size_t len) {
    auto* out = static_cast<std::vector<std::uint8_t>*>(png_get_io_ptr(png));
    out->insert(out->end(), data, data + len);
}

// Passing null instead would select libpng's own flush, which takes the io pointer for a FILE.
void no_flush(png_structp) {}

std::optional<std::vector<std::uint8_t>> encode(std::span<const std::uint8_t> px, std::uint32_t width,
                                                std::uint32_t height, unsigned channels, int color_type) {
    // Dividing avoids the overflow that width * height * channels could meet; surplus bytes at the
    // end are ignored.
    if (width == 0 || height == 0 || px.size() / channels / width < height) return std::nullopt;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    if (!png) return std::nullopt;
    png_infop info = png_create_info_struct(png);
    std::vector<std::uint8_t> out;
    // Both vectors are built before setjmp, so a jump back does not skip their construction and
    // they are destroyed on the normal return path.
    std::vector<png_bytep> rows(height);
    if (!info || setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, info ? &info : nullptr);
        return std::nullopt;
    }
    png_set_write_fn(png, &out, append, no_flush);
    png_set_IHDR(png, info, width, height, 8, color_type, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    const std::size_t stride = std::size_t{width} * channels;
    for (std::uint32_t y = 0; y < height; ++y) rows[y] = const_cast<png_bytep>(px.data() + std::size_t{y} * stride);
    png_write_info(png, info);
    png_write_image(png, rows.data());
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return out;
}

}  // namespace

std::optional<std::vector<std::uint8_t>> encode_rgba(std::span<const std::uint8_t> rgba, std::uint32_t width,
                                                     std::uint32_t height) {
    return encode(rgba, width, height, 4, PNG_COLOR_TYPE_RGBA);
}

std::optional<std::vector<std::uint8_t>> encode_grey_alpha(std::span<const std::uint8_t> ga, std::uint32_t width,
                                                           std::uint32_t height) {
    return encode(ga, width, height, 2, PNG_COLOR_TYPE_GRAY_ALPHA);
}

}  // namespace quillo_core::png_encode
