// Small photos made at test time with the real encoders, plus helpers to
// craft EXIF blocks, ISO boxes and JPEG marker streams by hand.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gif_lib.h>
#include <libheif/heif.h>
#include <png.h>
#include <tiffio.h>
#include <turbojpeg.h>
#include <webp/encode.h>

namespace fixtures {

using Bytes = std::vector<std::uint8_t>;

// Four bytes without padding, in the order that the RGBA buffers use, so a pixel can be copied
// with a 4-byte memcpy.
struct Rgba {
    std::uint8_t r, g, b, a;
};

// An RGBA picture whose quadrants are red (top left), green (top right),
// blue (bottom left) and white (bottom right): each orientation moves them
// to a different pair of top corners.
inline Bytes quadrants(std::uint32_t w, std::uint32_t h) {
    // Widening `w` first keeps the product from wrapping at 32 bits.
    Bytes px(std::size_t{w} * h * 4);
    for (std::uint32_t y = 0; y < h; ++y)
        for (std::uint32_t x = 0; x < w; ++x) {
            // With an odd size the right and bottom halves get the extra line: for w = 5, columns
            // 0 and 1 are left and 2 to 4 are right.
            const bool right = x >= w / 2, bottom = y >= h / 2;
            Rgba c = !bottom ? (right ? Rgba{0, 255, 0, 255} : Rgba{255, 0, 0, 255})
                             : (right ? Rgba{255, 255, 255, 255} : Rgba{0, 0, 255, 255});
            std::memcpy(&px[(std::size_t{y} * w + x) * 4], &c, 4);
        }
    return px;
}

inline Bytes solid(std::uint32_t w, std::uint32_t h, Rgba c) {
    Bytes px(std::size_t{w} * h * 4);
    for (std::size_t i = 0; i < px.size(); i += 4) std::memcpy(&px[i], &c, 4);
    return px;
}

// Big-endian, as the "MM" TIFF block, JPEG segments, ISO boxes and Photoshop documents need it:
// 0x0112 becomes 01 12. The BMP and WebP builders need little-endian and write their own.
inline void put16(Bytes& b, std::uint16_t v) {
    b.push_back(static_cast<std::uint8_t>(v >> 8));
    b.push_back(static_cast<std::uint8_t>(v));
}
inline void put32(Bytes& b, std::uint32_t v) {
    put16(b, static_cast<std::uint16_t>(v >> 16));
    put16(b, static_cast<std::uint16_t>(v));
}
// Byte by byte: g++ 12 takes the range insert into an empty vector for an
// overflow (-Wstringop-overflow) once it is inlined.
inline void put_str(Bytes& b, const char* s) {
    // Stops at the terminator without writing it, so a header containing zero bytes, such as
    // "Exif" with its two, has to be given as a byte list.
    for (; *s; ++s) b.push_back(static_cast<std::uint8_t>(*s));
}
// `more` must be another vector than `b`; inserting a vector's own range into itself is undefined.
inline void append(Bytes& b, const Bytes& more) { b.insert(b.end(), more.begin(), more.end()); }

// A big-endian TIFF block whose first IFD holds one Orientation entry.
// `type` 3 is SHORT; 1 BYTE, 4 LONG, others test the refusal.
inline Bytes exif_orientation_block(std::uint16_t value, std::uint16_t type = 3) {
    Bytes b;
    put_str(b, "MM");
    put16(b, 42);
    // The first IFD follows right after this 8-byte header.
    put32(b, 8);
    put16(b, 1);
    // 274 (0x0112) is the Orientation tag.
    put16(b, 274);
    put16(b, type);
    put32(b, 1);
    // A value shorter than the 4-byte field sits at its start. The value 8 is 08 00 00 00 as BYTE,
    // 00 08 00 00 as SHORT and 00 00 00 08 as LONG.
    if (type == 1) {
        b.push_back(static_cast<std::uint8_t>(value));
        b.insert(b.end(), 3, 0);
    } else if (type == 4) {
        put32(b, value);
    } else {
        // Covers SHORT and also any type meant to be refused, which then differs only in its type
        // field.
        put16(b, value);
        put16(b, 0);
    }
    // No further IFD. The block is 26 bytes in total, and tests overwrite bytes in it by fixed
    // offset, so its layout must not change.
    put32(b, 0);
    return b;
}

// Inserts an APP1 "Exif" segment right after the SOI of a JPEG.
inline Bytes with_exif(const Bytes& jpeg, const Bytes& tiff) {
    Bytes seg{0xFF, 0xE1};
    // The length counts its own 2 bytes, the 6 of the "Exif" header and the block: 34 for the
    // usual 26-byte block. The sum must fit in 16 bits.
    put16(seg, static_cast<std::uint16_t>(2 + 6 + tiff.size()));
    seg.insert(seg.end(), {'E', 'x', 'i', 'f', 0, 0});
    append(seg, tiff);
    // The input must hold at least the two SOI bytes; an empty result from encode_jpeg cannot be
    // passed here.
    Bytes out(jpeg.begin(), jpeg.begin() + 2);
    append(out, seg);
    out.insert(out.end(), jpeg.begin() + 2, jpeg.end());
    return out;
}

// Inserts any segment (marker and payload) after the SOI.
inline Bytes with_segment(const Bytes& jpeg, std::uint8_t marker, const Bytes& payload) {
    Bytes out(jpeg.begin(), jpeg.begin() + 2);
    out.push_back(0xFF);
    out.push_back(marker);
    // The length includes itself, so the payload can be at most 65533 bytes.
    put16(out, static_cast<std::uint16_t>(payload.size() + 2));
    append(out, payload);
    out.insert(out.end(), jpeg.begin() + 2, jpeg.end());
    return out;
}

inline Bytes encode_jpeg(const Bytes& rgba, std::uint32_t w, std::uint32_t h, int quality = 90) {
    tjhandle tj = tjInitCompress();
    unsigned char* out = nullptr;
    unsigned long size = 0;
    // A pitch of 0 means tightly packed rows. As `out` is null, TurboJPEG allocates the buffer
    // itself, so tjFree has to release it once the bytes are copied.
    const int rc = tjCompress2(tj, rgba.data(), static_cast<int>(w), 0, static_cast<int>(h), TJPF_RGBA, &out, &size,
                               TJSAMP_420, quality, 0);
    Bytes b;
    // A failed compression gives an empty vector.
    if (rc == 0) b.assign(out, out + size);
    tjFree(out);
    tjDestroy(tj);
    return b;
}

inline Bytes encode_jpeg_solid(std::uint32_t w, std::uint32_t h, Rgba c = {90, 140, 60, 255}) {
    return encode_jpeg(solid(w, h, c), w, h);
}

// PNG of RGBA (colour type 6) or, with `grey16`, 16-bit grey of the red
// channel scaled up; `exif` adds an eXIf chunk before the image data.
inline Bytes encode_png(const Bytes& rgba, std::uint32_t w, std::uint32_t h, const Bytes& exif = {},
                        bool grey16 = false) {
    Bytes out;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    // libpng reports an error by jumping back to this point, which then cleans up and returns an
    // empty vector.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return {};
    }
    png_set_write_fn(
        png, &out,
        [](png_structp p, png_bytep data, png_size_t n) {
            // The pointer registered with the callback is `out`, so the encoded bytes collect in
            // memory.
            auto* o = static_cast<Bytes*>(png_get_io_ptr(p));
            o->insert(o->end(), data, data + n);
        },
        nullptr);
    png_set_IHDR(png, info, w, h, grey16 ? 16 : 8, grey16 ? PNG_COLOR_TYPE_GRAY : PNG_COLOR_TYPE_RGBA,
                 PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    // Must be set before png_write_info, which writes the chunks that precede the image data.
    if (!exif.empty()) png_set_eXIf_1(png, info, static_cast<png_uint_32>(exif.size()), const_cast<png_bytep>(exif.data()));
    png_write_info(png, info);
    // Large enough for both layouts: RGBA fills it, while 16-bit grey uses the first 2 * w bytes.
    Bytes row(std::size_t{w} * 4);
    for (std::uint32_t y = 0; y < h; ++y) {
        const std::uint8_t* src = &rgba[std::size_t{y} * w * 4];
        if (grey16) {
            for (std::uint32_t x = 0; x < w; ++x) {
                // Writing the byte twice multiplies it by 257, so 0 stays 0, 128 becomes 32896 and
                // 255 becomes 65535. Equal halves also make the byte order irrelevant.
                row[x * 2] = src[x * 4];
                row[x * 2 + 1] = src[x * 4];
            }
        } else {
            std::memcpy(row.data(), src, row.size());
        }
        png_write_row(png, row.data());
    }
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return out;
}

// Reads in binary mode to the end of the file; a file that cannot be opened gives an empty vector.
inline Bytes read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

// TIFF written by libtiff: RGB or RGBA (unassociated alpha), `orientation`
// as the Orientation tag, `jpeg` for JPEG-compressed strips, `plain` for
// uncompressed ones.
inline Bytes encode_tiff(const std::filesystem::path& dir, const Bytes& rgba, std::uint32_t w, std::uint32_t h,
                         bool alpha = false, std::uint16_t orientation = 0, bool jpeg = false, bool plain = false) {
    // The file name is fixed, so a second call with the same directory overwrites the first file.
    // Callers get the bytes and do not depend on the file.
    const auto path = dir / "t.tif";
    TIFF* t = TIFFOpen(path.c_str(), "w");
    const std::uint16_t spp = alpha ? 4 : 3;
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, w);
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, h);
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, spp);
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
    TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    // `plain` takes precedence over `jpeg`; with neither, the strips are Deflate-compressed.
    TIFFSetField(t, TIFFTAG_COMPRESSION,
                 plain ? COMPRESSION_NONE : jpeg ? COMPRESSION_JPEG : COMPRESSION_ADOBE_DEFLATE);
    // JPEG-compressed strips need a row count that is a multiple of the 8-row block, which 16
    // satisfies.
    TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, 16);
    if (alpha) {
        // Without this tag a reader would not know that the fourth sample is alpha, nor that the
        // colours are not multiplied by it.
        const std::uint16_t extra = EXTRASAMPLE_UNASSALPHA;
        TIFFSetField(t, TIFFTAG_EXTRASAMPLES, 1, &extra);
    }
    // 0 leaves the tag out altogether, which differs from writing the default of 1.
    if (orientation) TIFFSetField(t, TIFFTAG_ORIENTATION, orientation);
    Bytes row(std::size_t{w} * spp);
    for (std::uint32_t y = 0; y < h; ++y) {
        // Only the first `spp` of the four source channels are taken, so alpha is dropped when it
        // is 3.
        for (std::uint32_t x = 0; x < w; ++x)
            for (std::uint16_t c = 0; c < spp; ++c) row[x * spp + c] = rgba[(std::size_t{y} * w + x) * 4 + c];
        TIFFWriteScanline(t, row.data(), y, 0);
    }
    // Closing writes the remaining data and the directory, so the file can be read back only after
    // it.
    TIFFClose(t);
    return read_file(path);
}

inline Bytes encode_webp(const Bytes& rgba, std::uint32_t w, std::uint32_t h) {
    std::uint8_t* out = nullptr;
    // The library allocates `out`, which WebPFree must release after the copy. A failure returns 0
    // and so gives an empty vector.
    const std::size_t n = WebPEncodeLosslessRGBA(rgba.data(), static_cast<int>(w), static_cast<int>(h),
                                                 static_cast<int>(w * 4), &out);
    Bytes b(out, out + n);
    WebPFree(out);
    return b;
}

// 24-bit bottom-up BMP.
inline Bytes encode_bmp(const Bytes& rgba, std::uint32_t w, std::uint32_t h) {
    // BMP rows are padded to a multiple of 4 bytes: for w = 5, 15 bytes of pixels become 16.
    const std::uint32_t stride = (w * 3 + 3) & ~3u;
    Bytes b;
    auto le16 = [&](std::uint16_t v) { b.insert(b.end(), {std::uint8_t(v), std::uint8_t(v >> 8)}); };
    auto le32 = [&](std::uint32_t v) { le16(std::uint16_t(v)), le16(std::uint16_t(v >> 16)); };
    b.insert(b.end(), {'B', 'M'});
    // 54 is the 14-byte file header plus the 40-byte info header, and so also the offset of the
    // pixels written below.
    le32(54 + stride * h);
    le32(0);
    le32(54);
    le32(40);
    le32(w);
    // A positive height declares the rows to run from bottom to top, which the loop below must
    // match.
    le32(h);
    le16(1);
    le16(24);
    le32(0);
    le32(stride * h);
    le32(2835), le32(2835), le32(0), le32(0);
    // Testing before the decrement visits h - 1 down to 0 without the unsigned counter wrapping,
    // and does nothing when h is 0.
    for (std::uint32_t y = h; y-- > 0;) {
        for (std::uint32_t x = 0; x < w; ++x) {
            const std::uint8_t* p = &rgba[(std::size_t{y} * w + x) * 4];
            // BMP stores blue, green, red; alpha is dropped.
            b.insert(b.end(), {p[2], p[1], p[0]});
        }
        b.insert(b.end(), stride - w * 3, 0);
    }
    return b;
}

// HEIF (HEVC) or AVIF through libheif; empty when no encoder is built in.
inline Bytes encode_heif(const Bytes& rgba, std::uint32_t w, std::uint32_t h, bool alpha, bool avif = false,
                         int orientation = 1) {
    const auto format = avif ? heif_compression_AV1 : heif_compression_HEVC;
    if (!heif_have_encoder_for_format(format)) return {};
    heif_context* ctx = heif_context_alloc();
    heif_encoder* enc = nullptr;
    heif_context_get_encoder_for_format(ctx, format, &enc);
    heif_encoder_set_lossy_quality(enc, 90);
    heif_image* img = nullptr;
    heif_image_create(static_cast<int>(w), static_cast<int>(h), heif_colorspace_RGB,
                      alpha ? heif_chroma_interleaved_RGBA : heif_chroma_interleaved_RGB, &img);
    heif_image_add_plane(img, heif_channel_interleaved, static_cast<int>(w), static_cast<int>(h), 8);
    int stride = 0;
    // libheif may make rows longer than w * bpp, so each row is addressed through the stride it
    // returns.
    std::uint8_t* dst = heif_image_get_plane(img, heif_channel_interleaved, &stride);
    const int bpp = alpha ? 4 : 3;
    for (std::uint32_t y = 0; y < h; ++y)
        for (std::uint32_t x = 0; x < w; ++x)
            std::memcpy(dst + y * stride + x * bpp, &rgba[(std::size_t{y} * w + x) * 4], bpp);
    heif_image_handle* handle = nullptr;
    heif_encoding_options* opts = heif_encoding_options_alloc();
    // heif_orientation uses the EXIF numbers 1 to 8, so the cast needs no table; the default of 1
    // means no turn.
    opts->image_orientation = static_cast<heif_orientation>(orientation);
    heif_context_encode_image(ctx, img, enc, opts, &handle);
    heif_encoding_options_free(opts);
    Bytes out;
    heif_writer writer{};
    writer.writer_api_version = 1;
    writer.write = [](heif_context*, const void* data, size_t size, void* user) {
        auto* o = static_cast<Bytes*>(user);
        o->insert(o->end(), static_cast<const std::uint8_t*>(data), static_cast<const std::uint8_t*>(data) + size);
        return heif_error{heif_error_Ok, heif_suberror_Unspecified, ""};
    };
    heif_context_write(ctx, &writer, &out);
    heif_image_handle_release(handle);
    heif_image_release(img);
    heif_encoder_release(enc);
    // The context goes last, after the handle, image and encoder obtained for the work with it.
    heif_context_free(ctx);
    return out;
}

// One ISO box.
inline Bytes box(const char* type, const Bytes& payload) {
    Bytes b;
    // The size includes the 8-byte header, so a 3-byte payload gives 11. `type` must have exactly
    // four characters for this to hold.
    put32(b, static_cast<std::uint32_t>(8 + payload.size()));
    put_str(b, type);
    append(b, payload);
    return b;
}

// PackBits of one row: runs of three or more equal bytes as repeats, the
// rest as literals.
inline Bytes packbits(const std::uint8_t* p, std::size_t n) {
    // As an example, 7 7 7 1 2 becomes FE 07 01 01 02: a repeat of three, then two literals.
    Bytes out;
    std::size_t i = 0;
    while (i < n) {
        // Counts the equal bytes from `i`, up to the 128 that one control byte can express.
        std::size_t run = 1;
        while (i + run < n && run < 128 && p[i + run] == p[i]) ++run;
        if (run >= 3) {
            // A decoder repeats the byte 257 minus the control value times: a run of 3 gives 254,
            // a run of 128 gives 129. The value 128, which PackBits reserves as a no-op, does not
            // occur.
            out.push_back(static_cast<std::uint8_t>(257 - run));
            out.push_back(p[i]);
            i += run;
            continue;
        }
        std::size_t lit = 0;
        while (i + lit < n && lit < 128) {
            // Ends the literal where three equal bytes begin, leaving them to the next round as a
            // repeat. This cannot happen at the first byte, since a run of three there was handled
            // above, so `lit` is at least 1.
            if (i + lit + 2 < n && p[i + lit] == p[i + lit + 1] && p[i + lit] == p[i + lit + 2]) break;
            ++lit;
        }
        // A literal of n bytes is announced as n - 1.
        out.push_back(static_cast<std::uint8_t>(lit - 1));
        out.insert(out.end(), p + i, p + i + lit);
        i += lit;
    }
    return out;
}

// A Photoshop document: header, colour-mode data, image resources, layer
// section (its content as given), then the composite from `planes` (one
// per channel, as stored), raw or PackBits.
struct PsdSpec {
    // The defaults describe a 4 by 4 RGB document with 8 bits per channel. build_psd writes the
    // fields as given without checking them against each other, so a spec may also contradict
    // itself.
    std::uint16_t version = 1;
    std::uint16_t channels = 3;
    std::uint32_t width = 4, height = 4;
    std::uint16_t depth = 8;
    std::uint16_t mode = 3;
    Bytes colour_data, resources, layers;
    std::uint16_t compression = 0;
    // With `compression` 1, each plane must hold `height` full rows, because build_psd reads them
    // by row offset.
    std::vector<Bytes> planes;
};

inline Bytes build_psd(const PsdSpec& s) {
    Bytes b;
    put_str(b, "8BPS");
    put16(b, s.version);
    b.insert(b.end(), 6, 0);
    put16(b, s.channels);
    // The header stores the height before the width.
    put32(b, s.height);
    put32(b, s.width);
    put16(b, s.depth);
    put16(b, s.mode);
    put32(b, static_cast<std::uint32_t>(s.colour_data.size()));
    append(b, s.colour_data);
    put32(b, static_cast<std::uint32_t>(s.resources.size()));
    append(b, s.resources);
    // Version 2 has a 64-bit length for the layer section; this is its high half, so the 32-bit
    // write that follows completes it.
    if (s.version == 2) put32(b, 0);
    put32(b, static_cast<std::uint32_t>(s.layers.size()));
    append(b, s.layers);
    put16(b, s.compression);
    if (s.compression == 1) {
        // Bytes per row: at depth 1 the pixels are packed eight to a byte and rounded up, so a
        // width of 10 takes 2 bytes; at depth 16 it takes 20.
        const std::size_t row = s.depth == 1 ? (s.width + 7) / 8 : std::size_t{s.width} * (s.depth / 8);
        // All rows of all planes are packed first, because the table of their lengths comes before
        // any row data.
        std::vector<Bytes> packed;
        for (const auto& plane : s.planes)
            for (std::uint32_t y = 0; y < s.height; ++y) packed.push_back(packbits(plane.data() + y * row, row));
        for (const auto& r : packed) {
            // Version 2 has 32-bit row lengths, so a zero high half comes first.
            if (s.version == 2) put16(b, 0);
            put16(b, static_cast<std::uint16_t>(r.size()));
        }
        for (const auto& r : packed) append(b, r);
    } else {
        // Any `compression` other than 1 stores the planes unchanged, after the value itself was
        // written to the document.
        for (const auto& plane : s.planes) append(b, plane);
    }
    return b;
}

// One image-resource block.
inline Bytes resource(std::uint16_t id, const Bytes& data, const std::string& name = "", const char* sig = "8BIM") {
    Bytes b;
    put_str(b, sig);
    put16(b, id);
    // The name is stored with a one-byte length, so it can have at most 255 characters.
    b.push_back(static_cast<std::uint8_t>(name.size()));
    b.insert(b.end(), name.begin(), name.end());
    // Length byte and name together are padded to an even size: an empty name takes 2 bytes, "abc"
    // takes 4 and needs no padding.
    if ((1 + name.size()) % 2) b.push_back(0);
    // The stored length is that of the data alone; the pad byte for an odd length is not counted.
    put32(b, static_cast<std::uint32_t>(data.size()));
    append(b, data);
    if (data.size() % 2) b.push_back(0);
    return b;
}

// Planes of an 8-bit RGB document from an RGBA picture.
inline std::vector<Bytes> rgb_planes(const Bytes& rgba, bool with_alpha = false) {
    // Splits interleaved pixels into one plane per channel, in the order red, green, blue and, if
    // asked for, alpha. The result fits PsdSpec::planes at depth 8.
    std::vector<Bytes> planes(with_alpha ? 4 : 3);
    for (std::size_t i = 0; i < rgba.size(); i += 4)
        for (std::size_t c = 0; c < planes.size(); ++c) planes[c].push_back(rgba[i + c]);
    return planes;
}

// GIF of the quadrant picture (palette red, green, blue, white); with
// `transparent`, that palette index is marked transparent.
inline Bytes encode_gif_quadrants(std::uint32_t w, std::uint32_t h, int transparent = -1) {
    Bytes out;
    int err = 0;
    GifFileType* g = EGifOpen(&out, [](GifFileType* f, const GifByteType* data, int n) {
        auto* o = static_cast<Bytes*>(f->UserData);
        o->insert(o->end(), data, data + n);
        // giflib compares the returned count with the one it asked for and treats a difference as
        // a write error.
        return n;
    }, &err);
    // The order matters: the pixel loop below computes indexes into this palette.
    GifColorType colours[4] = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {255, 255, 255}};
    ColorMapObject* map = GifMakeMapObject(4, colours);
    // Selects GIF89a, which extension blocks need. It must be set before the screen descriptor,
    // since that call writes the signature.
    EGifSetGifVersion(g, true);
    EGifPutScreenDesc(g, static_cast<int>(w), static_cast<int>(h), 8, 0, map);
    if (transparent >= 0) {
        // The packed byte 1 flags a transparent colour, two bytes hold a delay of 0, and the last
        // is the palette index.
        GifByteType gce[4] = {1, 0, 0, static_cast<GifByteType>(transparent)};
        // A graphics control extension applies to the image after it, so it has to precede the
        // image descriptor.
        EGifPutExtension(g, GRAPHICS_EXT_FUNC_CODE, 4, gce);
    }
    // No local colour map is given, so the image uses the global palette.
    EGifPutImageDesc(g, 0, 0, static_cast<int>(w), static_cast<int>(h), false, nullptr);
    std::vector<GifPixelType> line(w);
    for (std::uint32_t y = 0; y < h; ++y) {
        // The bottom half adds 2 and the right half adds 1: 0 is top left, 1 top right, 2 bottom
        // left, 3 bottom right, the same arrangement as in `quadrants`.
        for (std::uint32_t x = 0; x < w; ++x) line[x] = static_cast<GifPixelType>((y >= h / 2) * 2 + (x >= w / 2));
        EGifPutLine(g, line.data(), static_cast<int>(w));
    }
    // Closing writes the trailer through the callback, so `out` is complete only after it.
    EGifCloseFile(g, &err);
    // The map was made here and is not released with the file object, so it is freed separately.
    GifFreeMapObject(map);
    return out;
}

}  // namespace fixtures
