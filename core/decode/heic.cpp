/*
 * Decodes a HEIF picture held in memory into an RGBA raster and gives nullopt at the first step
 * that fails. libheif reads the container first, so the primary image's size is checked before its
 * pixels are decoded. The decoded plane is then copied row by row into a raster of our own,
 * multiplying colour by alpha where needed, and that raster is fitted to the requested size and
 * wrapped as a frame. The libheif objects live in unique_ptrs, so each early return frees what was
 * obtained so far.
 */
#include "core/decode/heic.h"

#include <cstring>
#include <memory>

#include <libheif/heif.h>

#include "core/decode/decode_caps.h"
#include "core/decode/image_source/codecs.h"

namespace quillo_core::heic {
namespace {

namespace is = quillo_core::image_source;

struct CtxFree {
    void operator()(heif_context* c) const { heif_context_free(c); }
};
struct HandleFree {
    void operator()(heif_image_handle* h) const { heif_image_handle_release(h); }
};
struct ImageFree {
    void operator()(heif_image* i) const { heif_image_release(i); }
};
struct OptionsFree {
    void operator()(heif_decoding_options* o) const { heif_decoding_options_free(o); }
};

// Largest side libheif may decode; its own default is larger.
constexpr int kMaxSide = 32768;

}  // namespace

std::optional<is::DecodedFrame> decode_heic(std::span<const std::uint8_t> bytes, std::uint32_t max_pixel_size) {
    if (bytes.empty() || max_pixel_size == 0) return std::nullopt;
    std::unique_ptr<heif_context, CtxFree> ctx(heif_context_alloc());
    if (!ctx) return std::nullopt;
    heif_context_set_maximum_image_size_limit(ctx.get(), kMaxSide);
    // The context reads from the caller's buffer instead of a copy, so bytes must stay valid until
    // ctx is destroyed on return.
    if (heif_context_read_from_memory_without_copy(ctx.get(), bytes.data(), bytes.size(), nullptr).code !=
        heif_error_Ok)
        return std::nullopt;
    heif_image_handle* raw_handle = nullptr;
    if (heif_context_get_primary_image_handle(ctx.get(), &raw_handle).code != heif_error_Ok) return std::nullopt;
    std::unique_ptr<heif_image_handle, HandleFree> handle(raw_handle);

    const int w0 = heif_image_handle_get_width(handle.get());
    const int h0 = heif_image_handle_get_height(handle.get());
    if (w0 <= 0 || h0 <= 0) return std::nullopt;
    if (!decode_caps::within_caps(static_cast<std::uint64_t>(w0), static_cast<std::uint64_t>(h0)))
        return std::nullopt;

    const bool alpha = heif_image_handle_has_alpha_channel(handle.get()) != 0;
    std::unique_ptr<heif_decoding_options, OptionsFree> opts(heif_decoding_options_alloc());
    if (!opts) return std::nullopt;
    opts->ignore_transformations = 0;
    heif_image* raw_img = nullptr;
    if (heif_decode_image(handle.get(), &raw_img, heif_colorspace_RGB,
                          alpha ? heif_chroma_interleaved_RGBA : heif_chroma_interleaved_RGB, opts.get())
            .code != heif_error_Ok)
        return std::nullopt;
    std::unique_ptr<heif_image, ImageFree> img(raw_img);

    // The copy loop is bounded by the decoded plane's own size, not by w0 and h0 from the handle.
    const int w = heif_image_get_width(img.get(), heif_channel_interleaved);
    const int h = heif_image_get_height(img.get(), heif_channel_interleaved);
    int stride = 0;
    const std::uint8_t* src = heif_image_get_plane_readonly(img.get(), heif_channel_interleaved, &stride);
    const int bpp = alpha ? 4 : 3;
    // Rows may be padded, so stride can exceed w * bpp; a smaller one would let the loop read past
    // a row.
    if (!src || w <= 0 || h <= 0 || stride < w * bpp) return std::nullopt;
    auto r = is::detail::alloc_raster(static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h),
                                      is::detail::kDefaultAllocLimit);
    if (!r) return std::nullopt;
    const bool premultiplied = alpha && heif_image_is_premultiplied_alpha(img.get()) != 0;
    for (int y = 0; y < h; ++y) {
        // Both factors are widened first: with a stride of 131072 the product passes the int range
        // at row 16384.
        const std::uint8_t* s = src + static_cast<std::size_t>(y) * static_cast<std::size_t>(stride);
        std::uint8_t* d = r->row(static_cast<std::uint32_t>(y));
        for (int x = 0; x < w; ++x, s += bpp, d += 4) {
            const unsigned a = alpha ? s[3] : 255;
            // Adding 127 rounds to nearest: colour 200 at alpha 128 gives (25600 + 127) / 255 =
            // 100.
            for (int c = 0; c < 3; ++c)
                d[c] = premultiplied || a == 255 ? s[c] : static_cast<std::uint8_t>((s[c] * a + 127) / 255);
            d[3] = static_cast<std::uint8_t>(a);
        }
    }
    r->premultiplied = true;
    *r = is::detail::fit_raster(std::move(*r), max_pixel_size);
    return is::detail::frame_from_raster(std::move(*r));
}

}  // namespace quillo_core::heic
