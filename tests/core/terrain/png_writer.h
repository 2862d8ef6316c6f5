// Writes small PNG files in memory with libpng, in any colour type and bit
// depth, for the Terrarium decoder's tests and the test packs.
#pragma once

#include <png.h>

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <vector>

namespace quillo_test {

// Describes the image to encode. The pixel function has to be set, as calling an empty
// std::function throws.
struct PngImage {
    std::uint32_t width = 256, height = 256;
    int color_type = PNG_COLOR_TYPE_RGB;
    int bit_depth = 8;
    // Samples of pixel (x, y), as many as the colour type has channels.
    std::function<std::vector<std::uint16_t>(std::uint32_t x, std::uint32_t y)> pixel;
    std::vector<png_color> palette;  // for PNG_COLOR_TYPE_PALETTE
};

// Builds the whole file in memory and returns its bytes. The pixel function is called once per
// pixel, row by row from the top.
inline std::vector<std::uint8_t> encode_png(const PngImage& img) {
    std::vector<std::uint8_t> out;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    // libpng reports errors by jumping back here, so this has to be set before the calls below.
    // The second return is non-zero, frees the structs and turns the failure into an exception.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        throw std::runtime_error("png write failed");
    }
    png_set_write_fn(
        png, &out,
        [](png_structp p, png_bytep d, png_size_t n) {
            // The pointer given to png_set_write_fn comes back here, so each chunk libpng produces
            // is appended to out.
            auto* v = static_cast<std::vector<std::uint8_t>*>(png_get_io_ptr(p));
            v->insert(v->end(), d, d + n);
        },
        nullptr);
    png_set_IHDR(png, info, img.width, img.height, img.bit_depth, img.color_type, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    // The palette must be set before png_write_info, which writes the chunks that precede the
    // image data.
    if (img.color_type == PNG_COLOR_TYPE_PALETTE)
        png_set_PLTE(png, info, img.palette.data(), static_cast<int>(img.palette.size()));
    png_write_info(png, info);
    const int channels = img.color_type == PNG_COLOR_TYPE_RGB         ? 3
                         : img.color_type == PNG_COLOR_TYPE_RGB_ALPHA ? 4
                         : img.color_type == PNG_COLOR_TYPE_GRAY_ALPHA ? 2
                                                                       : 1;
    // Rounds up to whole bytes: five 4-bit grey samples need 20 bits, and (20 + 7) / 8 gives 3.
    const std::size_t row_bytes = (std::size_t{img.width} * channels * img.bit_depth + 7) / 8;
    std::vector<std::uint8_t> row(row_bytes);
    for (std::uint32_t y = 0; y < img.height; ++y) {
        // The buffer is reused and small samples are combined with OR, so bits from the previous
        // row would otherwise remain.
        std::fill(row.begin(), row.end(), 0);
        for (std::uint32_t x = 0; x < img.width; ++x) {
            // Must return at least as many samples as there are channels, since the loop indexes
            // them without a check.
            auto s = img.pixel(x, y);
            for (int c = 0; c < channels; ++c) {
                const std::size_t i = std::size_t{x} * channels + c;
                if (img.bit_depth == 16) {
                    // PNG stores 16-bit samples with the high byte first, so 0x1234 becomes 12 34.
                    row[2 * i] = static_cast<std::uint8_t>(s[c] >> 8);
                    row[2 * i + 1] = static_cast<std::uint8_t>(s[c] & 0xff);
                } else if (img.bit_depth == 8) {
                    row[i] = static_cast<std::uint8_t>(s[c]);
                } else {
                    const std::size_t bit = i * img.bit_depth;
                    // The leftmost sample goes into the highest bits. At depth 2, sample 5 starts
                    // at bit 10, so it goes into byte 1 shifted left by 8 - 2 - 2 = 4. A sample
                    // too large for the depth would spill into its neighbour.
                    row[bit / 8] |= static_cast<std::uint8_t>(s[c] << (8 - img.bit_depth - bit % 8));
                }
            }
        }
        png_write_row(png, row.data());
    }
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return out;
}

// A 256² RGB Terrarium tile whose every pixel is (r, g, b).
inline std::vector<std::uint8_t> flat_terrarium(std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    return encode_png({.width = 256, .height = 256, .color_type = PNG_COLOR_TYPE_RGB, .bit_depth = 8,
                       .pixel = [=](std::uint32_t, std::uint32_t) { return std::vector<std::uint16_t>{r, g, b}; },
                       .palette = {}});
}

}  // namespace quillo_test
