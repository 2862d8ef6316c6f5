// Photo decoding: the bytes of any supported photo file become one upright
// RGBA frame whose longer side is at most 1600 pixels.
//
// Also here: the supported extension lists, the search for JPEG previews
// embedded in camera RAW and TIFF files, the EXIF orientation rules, the
// ISO box walker, and the blank-frame test.
//
// Every function is pure over its inputs (no disk, no shared state) and
// treats the bytes as hostile: offsets and lengths are checked before use,
// walks are bounded, and allocations are capped by the declared image size
// and a global maximum. A malformed file gives an error or none, never a
// read outside the buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quillo_core::image_source {

// The longer side of every frame decode_image_bytes answers.
inline constexpr std::uint32_t kAnalysisMaxSide = 1600;

// An upright RGBA frame: 4 bytes a pixel in R, G, B, A order, rows top to
// bottom without padding; rgba.size() == width * height * 4.
struct DecodedFrame {
    std::vector<std::uint8_t> rgba;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

// Why a photo could not be decoded. `what` is the file path as displayed.
// TooLarge: a picture no decode of which fits the decoders' memory caps,
// `width` x `height` as its file declares them.
struct DecodeError {
    enum class Kind { Io, Decode, RawNoPreview, PsdNoComposite, TooLarge };
    Kind kind = Kind::Decode;
    std::string what;
    std::uint32_t width = 0;
    std::uint32_t height = 0;

    // "could not decode image {}" and the like.
    std::string message() const;
};

// Decodes a whole photo. `path` only chooses the decoding road by its
// extension and names the file in the error.
std::expected<DecodedFrame, DecodeError> decode_image_bytes(std::span<const std::uint8_t> bytes,
                                                            std::string_view path);

// A JPEG decoded at full size to RGBA, without orientation or scaling: the
// detector's input. A picture beyond the decode caps is refused from its
// header, before anything is allocated for it.
struct FullJpegError {
    enum class Kind { NotDecoded, TooLarge };
    Kind kind = Kind::NotDecoded;
    std::string message;
};
std::expected<DecodedFrame, FullJpegError> decode_jpeg_full(std::span<const std::uint8_t> bytes);
// The same, decoded into `reuse` (its old bytes are overwritten whole, its
// pages taken as they are): for a caller that keeps buffers between frames.
std::expected<DecodedFrame, FullJpegError> decode_jpeg_full(std::span<const std::uint8_t> bytes,
                                                            std::vector<std::uint8_t> reuse);

// A picture of whichever format its content shows (JPEG, PNG, TIFF, WebP,
// BMP, GIF), at its full size: neither scaled nor oriented, composited on
// white unless `keep_alpha` (then straight, not premultiplied, alpha). None
// when the content is not a picture these decoders read.
std::optional<DecodedFrame> decode_content_full(std::span<const std::uint8_t> bytes, bool keep_alpha = false);

// ---------------------------------------------------------------- extensions

// The extension of the path's file name (after its last dot; a name whose
// only dot is its first character has none), ASCII-lower-cased; empty when
// there is none or it is not valid UTF-8.
std::string ext_of(std::string_view path);
bool is_supported_photo(std::string_view path);
// These two take an extension already produced by ext_of.
bool is_raw_ext(std::string_view ext);
bool is_psd_ext(std::string_view ext);

// ---------------------------------------------------------------- finishing

// Flattens on white, applies the EXIF orientation (1 to 8, others leave the
// frame as it is), scales to fit 1600 x 1600 with a triangle filter.
DecodedFrame finish_decode(DecodedFrame image, std::uint16_t orientation);
// Composites every pixel on white with its alpha; the result is opaque.
DecodedFrame flatten_on_white(DecodedFrame image);
DecodedFrame apply_orientation(DecodedFrame image, std::uint16_t orientation);
// Scales so that the longer side is `max_side` (only when it is larger),
// keeping the aspect ratio, with a triangle (linear) filter.
DecodedFrame fit_within(DecodedFrame image, std::uint32_t max_side);

// True when the frame is empty of content: the sampled lumas vary with a
// standard deviation under 1.
bool is_blank_frame(std::span<const std::uint8_t> rgba, std::uint32_t width, std::uint32_t height);

// ---------------------------------------------------------------- EXIF

// The TIFF-structured EXIF block of a TIFF, JPEG (APP1 "Exif\0\0"), PNG
// (eXIf), WebP (EXIF chunk) or HEIF/AVIF (the "Exif" item) file; none for an
// unknown container or any structural fault. The span points into `bytes`.
std::optional<std::span<const std::uint8_t>> read_exif(std::span<const std::uint8_t> bytes);

// EXIF Orientation (tag 274) of the primary image: the first element of a
// BYTE, SHORT or LONG value; none for any other type, a missing tag or
// unreadable EXIF. This is the one place orientation is read from EXIF.
std::optional<std::uint16_t> exif_orientation(std::span<const std::uint8_t> bytes);

// Orientation of the RAW container itself: the file's own EXIF (TIFF-based
// RAW files), else the CMT1 block of a CR3 file.
std::optional<std::uint16_t> raw_container_orientation(std::span<const std::uint8_t> raw);

// The orientation to apply to an embedded preview of `width` x `height`.
std::uint16_t orientation_for_raw(std::span<const std::uint8_t> raw,
                                  std::span<const std::uint8_t> jpeg, std::uint32_t width,
                                  std::uint32_t height);

// ---------------------------------------------------------------- embedded JPEG

// Half-open byte range [start, end) of one complete JPEG stream.
struct ByteRange {
    std::size_t start = 0;
    std::size_t end = 0;
    std::size_t size() const { return end - start; }
    bool operator==(const ByteRange&) const = default;
};

// (width, height) of the baseline, extended or progressive frame of the
// JPEG stream at `start`.
std::optional<std::pair<std::uint32_t, std::uint32_t>> jpeg_frame_dims(std::span<const std::uint8_t> bytes,
                                                                       std::size_t start);
// Offset just past the EOI of the JPEG stream at `start`.
std::optional<std::size_t> jpeg_segment_end(std::span<const std::uint8_t> bytes, std::size_t start);
// Every complete baseline/extended/progressive JPEG stream in the buffer.
std::vector<ByteRange> embedded_jpeg_ranges(std::span<const std::uint8_t> bytes);
// Where the largest embedded JPEG lies (the first one on a tie).
std::optional<ByteRange> largest_embedded_jpeg_range(std::span<const std::uint8_t> bytes);
// A copy of the largest embedded JPEG (the first one on a tie).
std::optional<std::vector<std::uint8_t>> largest_embedded_jpeg(std::span<const std::uint8_t> bytes);
// The preview analysis decodes: the smallest one of at least 1600 pixels
// that shows the same picture as the largest, else the largest.
std::optional<ByteRange> analysis_range_among(std::span<const std::uint8_t> bytes,
                                              std::span<const ByteRange> ranges);

// ---------------------------------------------------------------- ISO boxes

struct Box {
    std::string_view type;  // four bytes
    std::span<const std::uint8_t> payload;
};

// Iterates over the ISO base-media boxes of a byte slice; a box that breaks
// the size rules ends the iteration.
class Boxes {
public:
    explicit Boxes(std::span<const std::uint8_t> data) : data_(data) {}
    std::optional<Box> next();

private:
    std::span<const std::uint8_t> data_;
    std::size_t pos_ = 0;
    bool done_ = false;
};

}  // namespace quillo_core::image_source
