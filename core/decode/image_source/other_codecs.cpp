// WebP (libwebp), GIF (giflib, first frame), BMP (our own reader: the
// format is small and its libraries bring more than they save), the format
// guess, and camera RAW development through LibRaw.
#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>

#include <gif_lib.h>

#include <libraw/libraw.h>
#include <webp/decode.h>

#include "core/decode/image_source/bytes.h"
#include "core/decode/image_source/codecs.h"

namespace quillo_core::image_source::detail {

using bytes::le16;
using bytes::le32;

// The content's leading bytes decide, not a file name. The signatures start differently enough
// that no input matches two of them, so the order of the tests is free. Input too short for a
// signature fails that test and can end as Unknown.
Format guess_format(Bytes b) {
    // The length is passed separately because some signatures contain zero bytes, where a string
    // function would stop. The bounds test comes first, so memcmp runs only on a range that fits.
    auto at = [&](std::size_t off, const char* m, std::size_t n) {
        return bytes::fits(b.size(), off, n) && std::memcmp(b.data() + off, m, n) == 0;
    };
    if (at(0, "\xFF\xD8\xFF", 3)) return Format::Jpeg;
    if (at(0, "\x89PNG\r\n\x1a\n", 8)) return Format::Png;
    if (at(0, "II*\0", 4) || at(0, "MM\0*", 4)) return Format::Tiff;
    // RIFF is a container shared with other kinds of file, so the form type at offset 8 must match
    // too. Bytes 4 to 7 hold a size and are not compared.
    if (at(0, "RIFF", 4) && at(8, "WEBP", 4)) return Format::WebP;
    if (at(0, "BM", 2)) return Format::Bmp;
    if (at(0, "GIF87a", 6) || at(0, "GIF89a", 6)) return Format::Gif;
    return Format::Unknown;
}

// Passes the same limit to whichever decoder the signature picks. A nullopt means either an
// unknown format or a decoder that failed; callers can't tell the two apart.
std::optional<Raster> decode_guessed(Bytes b, std::uint64_t limit) {
    switch (guess_format(b)) {
        case Format::Jpeg: return decode_jpeg(b, limit);
        case Format::Png: return decode_png(b, limit);
        case Format::Tiff: return decode_tiff(b, limit);
        case Format::WebP: return decode_webp(b, limit);
        case Format::Bmp: return decode_bmp(b, limit);
        case Format::Gif: return decode_gif(b, limit);
        // Listing Unknown instead of using a default label lets the compiler warn when a new
        // Format has no case here.
        case Format::Unknown: break;
    }
    return std::nullopt;
}

}  // namespace quillo_core::image_source::detail

namespace quillo_core::image_source {

// Returns a flattened frame, or with keep_alpha one whose colours are not multiplied by alpha.
// JPEG and TIFF are called directly because decode_guessed can pass neither the third argument nor
// the separate TIFF limit.
std::optional<DecodedFrame> decode_content_full(std::span<const std::uint8_t> b, bool keep_alpha) {
    using namespace detail;
    constexpr std::uint32_t kNoScaling = UINT32_MAX;
    std::optional<Raster> r;
    switch (guess_format(b)) {
        case Format::Jpeg: r = decode_jpeg(b, kDefaultAllocLimit, kNoScaling); break;
        case Format::Tiff: r = decode_tiff(b, kTiffAllocLimit, kNoScaling); break;
        // Unknown input lands here as well and comes back as nullopt from decode_guessed.
        default: r = decode_guessed(b, kDefaultAllocLimit); break;
    }
    if (!r) return std::nullopt;
    if (!keep_alpha) {
        flatten_raster(*r);
    } else if (r->premultiplied) {
        // Undoes the multiplication by alpha: colour 64 at alpha 128 becomes 64 * 255 / 128 = 127.
        // Alpha 0 is skipped because it would divide by zero, and alpha 255 because nothing would
        // change. The cap at 255 is for a colour larger than its alpha, such as 200 at alpha 100,
        // which gives 510.
        std::uint8_t* p = r->px;
        for (std::size_t i = 0, n = std::size_t{r->width} * r->height; i < n; ++i, p += 4)
            if (p[3] != 0 && p[3] != 255)
                for (int c = 0; c < 3; ++c) p[c] = static_cast<std::uint8_t>(std::min(255, p[c] * 255 / p[3]));
        // The flag has to follow the pixels, or later code would treat them as still multiplied
        // and divide again.
        r->premultiplied = false;
    }
    return frame_from_raster(std::move(*r));
}

}  // namespace quillo_core::image_source

namespace quillo_core::image_source::detail {

// ---------------------------------------------------------------- WebP

std::optional<Raster> decode_webp(Bytes b, std::uint64_t limit) {
    WebPBitstreamFeatures f;
    // This parses the header without decoding pixels, so the size is known and checked against the
    // limit before the costly step.
    if (WebPGetFeatures(b.data(), b.size(), &f) != VP8_STATUS_OK) return std::nullopt;
    if (f.width <= 0 || f.height <= 0) return std::nullopt;
    auto r = alloc_raster(static_cast<std::uint32_t>(f.width), static_cast<std::uint32_t>(f.height), limit);
    if (!r) return std::nullopt;
    // libwebp is given both the buffer size and the row stride and returns null on failure. WebP
    // sides have at most 14 bits, so width * 4 fits in an int.
    if (!WebPDecodeRGBAInto(b.data(), b.size(), r->px, r->bytes(), f.width * 4)) return std::nullopt;
    return r;
}

// ---------------------------------------------------------------- GIF

namespace {

// The read position giflib's callback keeps between calls. pos must stay at or below b.size(),
// since gif_read subtracts the two as unsigned values.
struct GifInput {
    Bytes b;
    std::size_t pos = 0;
};

int gif_read(GifFileType* g, GifByteType* out, int n) {
    auto* in = static_cast<GifInput*>(g->UserData);
    if (n <= 0) return 0;
    // Near the end fewer than n bytes are handed over and then 0, which giflib takes as a read
    // error. The result is at most n, so the cast back to int loses nothing.
    const std::size_t k = std::min<std::size_t>(static_cast<std::size_t>(n), in->b.size() - in->pos);
    std::memcpy(out, in->b.data() + in->pos, k);
    in->pos += k;
    return static_cast<int>(k);
}

// Lets unique_ptr close the giflib handle on each of the many early returns in decode_gif. The
// close error is dropped because the pixels are already copied or given up by then.
struct GifCloser {
    void operator()(GifFileType* g) const {
        int err = 0;
        DGifCloseFile(g, &err);
    }
};

}  // namespace

// The first frame on the logical screen, which is transparent elsewhere
// (and becomes white when flattened).
std::optional<Raster> decode_gif(Bytes b, std::uint64_t limit) {
    // Declared before the handle so that it is destroyed after it: giflib keeps this address in
    // UserData for its reads.
    GifInput input{b, 0};
    int err = 0;
    std::unique_ptr<GifFileType, GifCloser> g(DGifOpen(&input, gif_read, &err));
    if (!g || g->SWidth <= 0 || g->SHeight <= 0) return std::nullopt;
    // Four bytes per pixel. Dividing the limit avoids a multiplication that could overflow, and an
    // oversized screen is refused before any record is read.
    if (std::uint64_t(g->SWidth) * std::uint64_t(g->SHeight) > limit / 4) return std::nullopt;
    // Pixel indexes run from 0 to 255, so -1 matches none of them and every pixel is drawn unless
    // an extension names a transparent index.
    int transparent = -1;
    // Walks the records in file order. Extensions ahead of the picture may set the transparent
    // index; the first picture record ends the loop with a return.
    for (;;) {
        GifRecordType type;
        if (DGifGetRecordType(g.get(), &type) == GIF_ERROR) return std::nullopt;
        if (type == TERMINATE_RECORD_TYPE) return std::nullopt;  // no picture at all
        if (type == EXTENSION_RECORD_TYPE) {
            int code = 0;
            GifByteType* ext = nullptr;
            if (DGifGetExtension(g.get(), &code, &ext) == GIF_ERROR) return std::nullopt;
            // ext[0] is the block's byte count and its data starts at ext[1]. Bit 0 of the flags
            // says that the index in ext[4] is valid, so a block shorter than 4 bytes is not
            // consulted.
            if (code == GRAPHICS_EXT_FUNC_CODE && ext && ext[0] >= 4 && (ext[1] & 1)) transparent = ext[4];
            // The remaining sub-blocks must be read up to the null that ends them, or the next
            // record type would be taken from the middle of this extension.
            while (ext)
                if (DGifGetExtensionNext(g.get(), &ext) == GIF_ERROR) return std::nullopt;
            continue;
        }
        if (type != IMAGE_DESC_RECORD_TYPE) continue;
        // Fills g->Image and reads the frame's own colour table, so it must run before the
        // descriptor is used or a line is fetched.
        if (DGifGetImageDesc(g.get()) == GIF_ERROR) return std::nullopt;
        const GifImageDesc& d = g->Image;
        // A frame's own colour table takes precedence over the one shared by the whole file.
        const ColorMapObject* map = d.ColorMap ? d.ColorMap : g->SColorMap;
        if (d.Width <= 0 || d.Height <= 0 || !map || !map->Colors) return std::nullopt;
        // The screen is cleared only once a frame is known to follow.
        auto r = alloc_raster(static_cast<std::uint32_t>(g->SWidth), static_cast<std::uint32_t>(g->SHeight), limit);
        if (!r) return std::nullopt;
        // Zero bytes are transparent black, which is what remains wherever the frame does not
        // reach or has the transparent index.
        std::memset(r->px, 0, r->bytes());
        std::vector<GifPixelType> line(static_cast<std::size_t>(d.Width));
        // Interlaced frames store rows in four passes.
        static constexpr int kStart[4] = {0, 4, 2, 1}, kStep[4] = {8, 8, 4, 2};
        const int passes = d.Interlace ? 4 : 1;
        for (int pass = 0; pass < passes; ++pass) {
            // For an interlaced frame of 10 rows the passes store rows 0 and 8, then 4, then 2 and
            // 6, then 1, 3, 5, 7 and 9. A plain frame is a single pass with step 1.
            const int start = d.Interlace ? kStart[pass] : 0, step = d.Interlace ? kStep[pass] : 1;
            for (int y = start; y < d.Height; y += step) {
                // A row outside the screen is still fetched, because the compressed data is one
                // continuous stream and skipping a row would shift all later ones. The clipping
                // therefore comes after this call.
                if (DGifGetLine(g.get(), line.data(), d.Width) == GIF_ERROR) return std::nullopt;
                const long cy = static_cast<long>(d.Top) + y;
                if (cy < 0 || cy >= g->SHeight) continue;
                std::uint8_t* row = r->row(static_cast<std::uint32_t>(cy));
                for (int x = 0; x < d.Width; ++x) {
                    const long cx = static_cast<long>(d.Left) + x;
                    if (cx < 0 || cx >= g->SWidth || line[x] == transparent) continue;
                    std::uint8_t* p = row + cx * 4;
                    // An index beyond the colour table is drawn as opaque black instead of reading
                    // past the table.
                    if (line[x] < map->ColorCount) {
                        const GifColorType c = map->Colors[line[x]];
                        p[0] = c.Red, p[1] = c.Green, p[2] = c.Blue;
                    } else {
                        p[0] = p[1] = p[2] = 0;
                    }
                    p[3] = 255;
                }
            }
        }
        return r;
    }
}

// ---------------------------------------------------------------- BMP

namespace {

// One colour field of a BITFIELDS pixel, widened to 8 bits.
struct Field {
    // A zero mask means the pixel has no such channel, and get then returns the caller's
    // substitute. Otherwise max is the largest value the field can hold and is at least 1.
    std::uint32_t mask = 0;
    unsigned shift = 0;
    std::uint32_t max = 0;

    // Derives shift and max from the mask: 0x07E0 has shift 5 and max 63. A mask with a gap is
    // refused: 0x0A00 shifts down to 5, and 5 & 6 is not zero, whereas 63 & 64 is.
    static std::optional<Field> from(std::uint32_t mask) {
        Field f;
        f.mask = mask;
        if (mask == 0) return f;
        f.shift = static_cast<unsigned>(std::countr_zero(mask));
        const std::uint32_t v = mask >> f.shift;
        if ((v & (v + 1)) != 0) return std::nullopt;  // bits must be contiguous
        f.max = v;
        return f;
    }
    std::uint8_t get(std::uint32_t px, std::uint8_t absent) const {
        if (mask == 0) return absent;
        const std::uint32_t v = (px & mask) >> shift;
        // Scales to 0..255 with rounding: 16 in a 5-bit field gives (16 * 255 + 15) / 31 = 132.
        // The product is 64 bits wide because a field may take up all 32 bits of a pixel.
        return static_cast<std::uint8_t>((std::uint64_t{v} * 255 + max / 2) / max);
    }
};

}  // namespace

std::optional<Raster> decode_bmp(Bytes b, std::uint64_t limit) {
    const std::size_t n = b.size();
    // 26 bytes are the 14-byte file header plus the smallest info header, so the fixed reads below
    // stay inside the input for that form.
    if (n < 26 || b[0] != 'B' || b[1] != 'M') return std::nullopt;
    const std::uint32_t data_off = le32(b, 10);
    const std::uint32_t hdr = le32(b, 14);
    // Signed 64-bit sizes let the most negative 32-bit height be negated without overflow; it
    // becomes 2147483648 and the range test below refuses it.
    std::int64_t w = 0, h = 0;
    unsigned bpp = 0;
    std::uint32_t compression = 0, colours_used = 0;
    if (hdr == 12) {
        w = le16(b, 18);
        h = static_cast<std::int16_t>(le16(b, 20));
        bpp = le16(b, 24);
    } else if (hdr >= 40 && hdr <= 124) {
        // With at least 40 header bytes present, the input reaches offset 54, past the last fixed
        // field read here at 46.
        if (!bytes::fits(n, 14, hdr)) return std::nullopt;
        w = static_cast<std::int32_t>(le32(b, 18));
        h = static_cast<std::int32_t>(le32(b, 22));
        bpp = le16(b, 28);
        compression = le32(b, 30);
        colours_used = le32(b, 46);
    } else {
        return std::nullopt;
    }
    // A negative height marks rows stored from the top; otherwise the bottom row comes first.
    const bool top_down = h < 0;
    if (top_down) h = -h;
    if (w <= 0 || h <= 0 || w > 0x7FFFFFFF || h > 0x7FFFFFFF) return std::nullopt;

    // Pixel layout: a palette for 1 to 8 bits, else colour fields.
    Field red, green, blue, alpha;
    const bool bitfields = compression == 3 || compression == 6;
    if (compression != 0 && !bitfields) return std::nullopt;  // run-length and embedded JPEG/PNG
    if (bpp == 16 || bpp == 32) {
        std::uint32_t masks[4] = {0, 0, 0, 0};
        if (bitfields) {
            // Masks follow a 40-byte header, or are part of a larger one.
            const std::size_t at = 14 + 40;
            // Headers of 56 bytes or more have room for a fourth mask, alpha. A 52-byte header
            // ends after three, and what follows it is not a mask.
            const unsigned count = (compression == 6 || hdr >= 56) ? 4 : 3;
            if (!bytes::fits(n, at, count * 4)) return std::nullopt;
            for (unsigned i = 0; i < count; ++i) masks[i] = le32(b, at + i * 4);
        } else if (bpp == 16) {
            // Uncompressed 16-bit pixels hold 5 bits per colour. Here and in the 32-bit case the
            // alpha mask stays zero, so the spare bits are ignored and the pixel is opaque.
            masks[0] = 0x7C00, masks[1] = 0x03E0, masks[2] = 0x001F;
        } else {
            masks[0] = 0xFF0000, masks[1] = 0xFF00, masks[2] = 0xFF;
        }
        auto r = Field::from(masks[0]), g = Field::from(masks[1]), bl = Field::from(masks[2]),
             a = Field::from(masks[3]);
        if (!r || !g || !bl || !a) return std::nullopt;
        red = *r, green = *g, blue = *bl, alpha = *a;
    } else if (bitfields || (bpp != 1 && bpp != 4 && bpp != 8 && bpp != 24)) {
        // This also stops a depth of 0, which would divide by zero in the palette branch of the
        // pixel loop.
        return std::nullopt;
    }

    std::vector<std::uint8_t> palette;  // RGB triplets
    if (bpp <= 8) {
        const std::size_t entry = hdr == 12 ? 3 : 4;
        // A stored count of 0 means a full table. A count above what the depth can address is cut
        // down: with 4 bits, 1000 becomes 16.
        std::size_t count = colours_used ? colours_used : (std::size_t{1} << bpp);
        count = std::min<std::size_t>(count, std::size_t{1} << bpp);
        const std::size_t at = 14 + std::size_t{hdr};
        if (!bytes::fits(n, at, count * entry)) return std::nullopt;
        for (std::size_t i = 0; i < count; ++i) {
            const std::size_t p = at + i * entry;
            // Entries are stored blue first, and the fourth byte of the longer form is left out.
            palette.insert(palette.end(), {b[p + 2], b[p + 1], b[p]});
        }
    }

    // Rows are padded to a multiple of 4 bytes: 5 pixels of 24 bits need 15 and take (120 + 31) /
    // 32 * 4 = 16. With both sides below 2^31 and at most 32 bits per pixel, stride times height
    // still fits in 64 bits.
    const std::uint64_t stride = ((static_cast<std::uint64_t>(w) * bpp + 31) / 32) * 4;
    // Checked before allocating, so a small file that claims a huge picture costs no memory.
    if (!bytes::fits(n, data_off, stride * static_cast<std::uint64_t>(h))) return std::nullopt;
    auto out = alloc_raster(static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h), limit);
    if (!out) return std::nullopt;

    const auto width = static_cast<std::uint32_t>(w), height = static_cast<std::uint32_t>(h);
    for (std::uint32_t y = 0; y < height; ++y) {
        const std::uint8_t* src = b.data() + data_off + stride * (top_down ? y : height - 1 - y);
        std::uint8_t* dst = out->row(y);
        for (std::uint32_t x = 0; x < width; ++x, dst += 4) {
            dst[3] = 255;
            if (bpp <= 8) {
                const unsigned per_byte = 8 / bpp;
                // The leftmost pixel sits in the highest bits. With 4 bits, pixel 3 is in byte 1
                // with shift 8 - 4 * 2 = 0, the low half.
                const unsigned bit_shift = 8 - bpp * (1 + x % per_byte);
                const std::size_t idx = (src[x / per_byte] >> bit_shift) & ((1u << bpp) - 1);
                // A shortened palette may lack the index; such a pixel becomes black.
                if (idx * 3 + 2 < palette.size()) {
                    std::memcpy(dst, &palette[idx * 3], 3);
                } else {
                    dst[0] = dst[1] = dst[2] = 0;
                }
            } else if (bpp == 24) {
                const std::uint8_t* p = src + std::size_t{x} * 3;
                dst[0] = p[2], dst[1] = p[1], dst[2] = p[0];
            } else {
                const std::uint32_t px = bpp == 16 ? le16(Bytes(src + std::size_t{x} * 2, 2), 0)
                                                   : le32(Bytes(src + std::size_t{x} * 4, 4), 0);
                // A missing colour field reads as 0 but a missing alpha as 255, so a picture
                // without an alpha mask is opaque.
                dst[0] = red.get(px, 0), dst[1] = green.get(px, 0), dst[2] = blue.get(px, 0);
                dst[3] = alpha.get(px, 255);
            }
        }
    }
    return out;
}

// ---------------------------------------------------------------- RAW

namespace {
// Takes the place of LibRaw's default handler, which prints to stderr. Failures still arrive
// through the return codes checked in develop_raw.
void quiet_data_error(void*, const char*, int) {}

// The system's LibRaw walks the boxes of a CR3 without ever leaving a box
// whose 64-bit size is zero: it reads the same header forever. Any header
// it could reach has that form somewhere in the file, so a CR3 holding one
// is not handed to it. Real files never carry it: a box is at least its
// own 16-byte header.
bool libraw_would_loop(Bytes b) {
    if (b.size() < 12 || std::memcmp(b.data() + 4, "ftypcrx ", 8) != 0) return false;
    static constexpr std::uint8_t kZero[8] = {};
    // Each byte offset is tried because a header can start anywhere. The pattern is a 32-bit size
    // of 1, which announces a 64-bit size, then any 4-byte type, then eight zero bytes.
    for (std::size_t i = 0; i + 16 <= b.size(); ++i) {
        if (b[i] != 0 || b[i + 1] != 0 || b[i + 2] != 0 || b[i + 3] != 1) continue;
        if (std::memcmp(b.data() + i + 8, kZero, 8) == 0) return true;
    }
    return false;
}
}  // namespace

// Develops the RAW to opaque 8-bit RGBA in the sensor's own orientation and reports the turn
// separately. Every failure gives nullopt.
std::optional<Developed> develop_raw(Bytes b) {
    if (b.empty() || libraw_would_loop(b)) return std::nullopt;
    auto lr = std::make_unique<LibRaw>(0);
    lr->set_dataerror_handler(quiet_data_error, nullptr);
    // LibRaw reads but never writes the buffer; its signature is not const.
    if (lr->open_buffer(const_cast<std::uint8_t*>(b.data()), b.size()) != LIBRAW_SUCCESS) return std::nullopt;
    // The decoder's orientation, before development is told not to turn.
    const int flip = lr->imgdata.sizes.flip;
    // The header's sizes decide what unpacking and development allocate:
    // a file declaring a sensor beyond the picture caps is refused first.
    const auto& sz = lr->imgdata.sizes;
    if (!decode_caps::within_caps(sz.raw_width, sz.raw_height) || !decode_caps::within_caps(sz.width, sz.height))
        return std::nullopt;
    // Must be set before dcraw_process, which would otherwise turn the pixels itself; with
    // out.orientation applied as well, the picture would be turned twice.
    lr->imgdata.params.user_flip = 0;
    if (lr->unpack() != LIBRAW_SUCCESS || lr->dcraw_process() != LIBRAW_SUCCESS) return std::nullopt;
    int err = 0;
    libraw_processed_image_t* img = lr->dcraw_make_mem_image(&err);
    if (!img) return std::nullopt;
    // LibRaw allocated this image, so its own function must free it, on the early returns as well.
    std::unique_ptr<libraw_processed_image_t, void (*)(libraw_processed_image_t*)> guard(img, LibRaw::dcraw_clear_mem);
    if (img->type != LIBRAW_IMAGE_BITMAP || (img->colors != 1 && img->colors != 3) ||
        (img->bits != 8 && img->bits != 16))
        return std::nullopt;
    const std::size_t bps = img->bits / 8, spp = img->colors;
    // Confirms that the block really holds all the samples the copy loop will read, computed in 64
    // bits.
    if (std::uint64_t{img->width} * img->height * spp * bps > img->data_size) return std::nullopt;
    auto r = alloc_raster(img->width, img->height, kDefaultAllocLimit);
    if (!r) return std::nullopt;
    const std::uint8_t* s = img->data;
    std::uint8_t* d = r->px;
    for (std::size_t i = 0, n = std::size_t{img->width} * img->height; i < n; ++i, d += 4, s += spp * bps) {
        for (std::size_t c = 0; c < 3; ++c) {
            // A one-colour image repeats its single sample in red, green and blue.
            const std::size_t k = spp == 1 ? 0 : c;
            // 16-bit samples are in host order; keep the high byte.
            d[c] = bps == 1 ? s[k] : static_cast<std::uint8_t>(reinterpret_cast<const std::uint16_t*>(s)[k] >> 8);
        }
        d[3] = 255;
    }
    Developed out;
    out.raster = std::move(*r);
    // Translates LibRaw's turn codes to EXIF orientation: 3 is a half turn in both, 5 is a quarter
    // turn anticlockwise and becomes 8, and 6 is clockwise and stays 6. Other values count as
    // upright.
    out.orientation = flip == 3 ? 3 : flip == 5 ? 8 : flip == 6 ? 6 : 1;
    return out;
}

}  // namespace quillo_core::image_source::detail
