// The decoders behind decode_image_bytes, one per format, and the raster
// they produce. Internal to photo decoding.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "core/decode/decode_caps.h"
#include "core/decode/image_resample.h"
#include "core/decode/image_source.h"

namespace quillo_core::image_source::detail {

using Bytes = std::span<const std::uint8_t>;

// Limits of the decoders, in bytes of decoded pixels. No decoder ever
// allocates past the global caps (alloc_pixels holds to them); a TIFF may
// declare a larger picture, which it reads reduced.
inline constexpr std::uint64_t kDefaultAllocLimit = decode_caps::kMaxDecodedBytes;
inline constexpr std::uint64_t kTiffAllocLimit = 4'294'967'296;  // 4 GiB

// An RGBA raster of any size. The buffer is not zeroed when allocated, so
// a file that declares a huge picture and then fails costs no memory it
// did not fill.
struct Raster {
    std::uint8_t* px = nullptr;  // width * height * 4 bytes, owned below
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool premultiplied = false;  // colour already multiplied by alpha
    bool opaque = false;         // every alpha byte known to be 255
    // The picture's size before a DCT-scaled decode, when it had one: the
    // analysis size is computed from it, so scaling never moves it.
    std::uint32_t full_width = 0;
    std::uint32_t full_height = 0;

    void adopt(std::unique_ptr<std::uint8_t[]> mem) {
        mem_ = std::move(mem);
        vec_ = {};
        px = mem_.get();
    }
    // Takes a frame's buffer without copying it.
    void adopt(std::vector<std::uint8_t> vec) {
        vec_ = std::move(vec);
        mem_.reset();
        px = vec_.data();
    }
    std::vector<std::uint8_t> release_vector() && { return std::move(vec_); }
    bool owns_vector() const { return !vec_.empty() && px == vec_.data(); }

    std::size_t bytes() const { return std::size_t{width} * height * 4; }
    std::uint8_t* row(std::uint32_t y) { return px + std::size_t{y} * width * 4; }
    const std::uint8_t* row(std::uint32_t y) const { return px + std::size_t{y} * width * 4; }

private:
    std::unique_ptr<std::uint8_t[]> mem_;
    std::vector<std::uint8_t> vec_;
};

// Allocates width x height x `channels` bytes when that is within `limit`
// and the global caps (and both sides are non-zero); none otherwise or when
// memory runs out.
std::unique_ptr<std::uint8_t[]> alloc_pixels(std::uint32_t width, std::uint32_t height,
                                             unsigned channels, std::uint64_t limit);
std::optional<Raster> alloc_raster(std::uint32_t width, std::uint32_t height, std::uint64_t limit);

Raster raster_from_frame(DecodedFrame f);
DecodedFrame frame_from_raster(Raster r);

// Format of a buffer, by its first bytes.
enum class Format { Unknown, Jpeg, Png, Tiff, WebP, Bmp, Gif };
Format guess_format(Bytes b);

// JPEG through libjpeg-turbo. The picture is DCT-scaled down as far as it
// can be while its longer side stays at least `keep_side` pixels.
//
// Past the caps at full size, a stream decoded a band of rows at a time
// (one sequential scan) is still read when the scaled picture fits them;
// one read whole (progressive and the like) holds every DCT coefficient at
// full size, which must fit `limit` at any scale.
std::optional<Raster> decode_jpeg(Bytes b, std::uint64_t limit, std::uint32_t keep_side = kAnalysisMaxSide);
// decode_jpeg into a buffer that `Raster::release_vector` hands over
// without a copy, for callers that keep the pixels as a vector. The buffer
// is `storage` when given (a caller decoding one photo after another
// reuses the memory of the last), resized to the picture.
std::optional<Raster> decode_jpeg_to_vector(Bytes b, std::uint64_t limit, std::uint32_t keep_side = kAnalysisMaxSide,
                                            std::vector<std::uint8_t> storage = {});
// decode_jpeg_to_vector for one photo whose latency matters: a large
// baseline stream decoded at 1/8, 1/4 or 1/2 of its size has its entropy
// decoding and reconstruction spread over several cores (jpeg_parallel);
// every other stream, and any the parallel decoder refuses, goes
// decode_jpeg_to_vector's road. Not for callers that already run one decode
// per core.
std::optional<Raster> decode_jpeg_to_vector_wide(Bytes b, std::uint64_t limit,
                                                 std::uint32_t keep_side = kAnalysisMaxSide,
                                                 std::vector<std::uint8_t> storage = {});
// decode_jpeg followed by fit_raster(max_side): the same pixels, but a
// one-scan colour or grey stream is decoded a band of rows at a time into
// the reduction, without holding the DCT-scaled picture whole.
std::optional<Raster> decode_jpeg_fitted(Bytes b, std::uint64_t limit, std::uint32_t max_side = kAnalysisMaxSide);
// A JPEG resampled to exactly nw x nh with `filter`, for shrinking: decoded
// at the smallest DCT scale that keeps both sides at least nw x nh, and a
// one-scan colour or grey stream a band of rows at a time straight into the
// resampler, so the picture is never held whole at its full size. None when
// it does not decode within `limit` and the caps.
std::optional<Raster> decode_jpeg_resized(Bytes b, std::uint64_t limit, std::uint32_t nw, std::uint32_t nh,
                                          image_resample::Filter filter);
// Three-byte RGB pixels, width * height * 3 bytes, not zeroed when
// allocated.
struct RgbPixels {
    std::unique_ptr<std::uint8_t[]> px;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::size_t bytes() const { return std::size_t{width} * height * 3; }
};
// The RGB bytes of decode_jpeg_resized's picture, resampled without its
// alpha byte: a quarter less filtering for what a JPEG encoder reads.
std::optional<RgbPixels> decode_jpeg_resized_rgb(Bytes b, std::uint64_t limit, std::uint32_t nw, std::uint32_t nh,
                                                 image_resample::Filter filter);
// The declared width and height of a stream that decode_jpeg refuses with
// the same arguments because no decode of it fits `limit` and the caps;
// none for a stream it decodes or refuses for any other reason.
std::optional<std::pair<std::uint32_t, std::uint32_t>> jpeg_beyond_reach(Bytes b, std::uint64_t limit,
                                                                         std::uint32_t keep_side = kAnalysisMaxSide);
std::optional<Raster> decode_png(Bytes b, std::uint64_t limit);
// TIFF through libtiff. `limit` bounds the picture the file may declare; a
// picture whose longer side is at least twice `keep_side` is reduced by a
// whole factor while it is read, keeping that side at least `keep_side`.
std::optional<Raster> decode_tiff(Bytes b, std::uint64_t limit, std::uint32_t keep_side = kAnalysisMaxSide);
std::optional<Raster> decode_webp(Bytes b, std::uint64_t limit);
std::optional<Raster> decode_bmp(Bytes b, std::uint64_t limit);
std::optional<Raster> decode_gif(Bytes b, std::uint64_t limit);
// Any of the above, chosen by guess_format.
std::optional<Raster> decode_guessed(Bytes b, std::uint64_t limit);

// Camera RAW sensor data developed by LibRaw with its default settings;
// `orientation` is the decoder's own, as EXIF 1 to 8.
struct Developed {
    Raster raster;
    std::uint16_t orientation = 1;
};
std::optional<Developed> develop_raw(Bytes b);

// The finishing steps over a raster: flatten, orient, bound the size.
DecodedFrame finish_raster(Raster r, std::uint16_t orientation);
void flatten_raster(Raster& r);
Raster orient_raster(Raster r, std::uint16_t orientation);
Raster fit_raster(Raster r, std::uint32_t max_side);
// The size fit_raster gives a w x h picture whose longer side is past
// max_side.
std::pair<std::uint32_t, std::uint32_t> fitted_size(std::uint32_t w, std::uint32_t h, std::uint32_t max_side);
// Resamples to exactly width x height with the triangle filter.
Raster resize_raster(Raster r, std::uint32_t width, std::uint32_t height);

std::uint16_t preview_orientation(std::optional<std::uint16_t> own, Bytes raw, std::uint32_t width,
                                  std::uint32_t height);

}  // namespace quillo_core::image_source::detail
