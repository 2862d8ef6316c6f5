// A bounds-checked walk over the marker segments of a JPEG stream, shared by
// every reader that looks into JPEG headers (EXIF, frame size, embedded
// previews, the RAW read planner).
//
// The walk starts where a marker is expected (usually just after SOI) and
// yields one marker at a time: fill bytes (FF FF ...) are skipped, markers
// that stand alone (TEM, RST0-7, SOI) come without a length, and any other
// marker comes with its length field and the part of its payload that lies
// inside the buffer. It ends by itself after a scan header (SOS: entropy-coded
// data follows, see `resume_at`) or the end of the image (EOI), and on bytes
// that cannot be a marker segment; `end_reason()` says which. A segment whose
// length field is below 2 is still yielded, last, because some readers decide
// on the marker before they look at the length. Whether such a segment, or
// one cut short by the end of the buffer, is acceptable is left to the caller
// (`JpegSegment::length_ok`, `JpegSegment::complete`).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <utility>

#include "core/decode/image_source/bytes.h"

namespace quillo_core::image_source {

inline constexpr std::uint8_t kJpegSoi = 0xD8;
inline constexpr std::uint8_t kJpegEoi = 0xD9;
inline constexpr std::uint8_t kJpegSos = 0xDA;
inline constexpr std::uint8_t kJpegApp1 = 0xE1;

struct JpegSegment {
    std::uint8_t marker = 0;  // the byte after FF
    std::size_t offset = 0;   // of the FF just before the marker byte
    bool standalone = false;  // a marker without a length field (TEM, RST0-7, SOI, EOI)
    std::uint16_t length = 0;  // the length field (it counts itself); 0 when standalone
    bytes::Span payload;       // what follows the length field, as far as the buffer holds it

    // False for a length field below 2 (it cannot even cover itself).
    bool length_ok() const { return standalone || length >= 2; }
    // True when the length is sound and the whole payload lies inside the buffer.
    bool complete() const { return standalone || (length >= 2 && payload.size() == std::size_t{length} - 2); }
    // Just past the segment (past the buffer's end when it is cut short).
    std::size_t end() const { return offset + 2 + length; }
};

enum class JpegWalkEnd {
    walking,       // not ended yet
    start_of_scan,  // after SOS
    end_of_image,   // after EOI
    end_of_data,    // no byte left where a marker was expected
    truncated,      // a marker or its length field cut by the end of the buffer
    not_a_marker,   // a byte other than FF where a marker was expected
    bad_length,     // a length field below 2
    refused,        // the caller's head check said no
};

class JpegSegments {
public:
    // Called with the position of every marker head (each fill byte too) and
    // how many bytes, at most four, the buffer holds from there, before any of
    // them is read; false ends the walk (`refused`). Lets a caller bound the
    // walk or load a partly read buffer on demand.
    using HeadCheck = std::function<bool(std::size_t pos, std::size_t avail)>;

    explicit JpegSegments(bytes::Span b, std::size_t pos = 2, HeadCheck check = {})
        : b_(b), pos_(pos), check_(std::move(check)) {}

    // The next marker, or none once the walk has ended.
    std::optional<JpegSegment> next();
    // Why the walk ended (`walking` while it goes on).
    JpegWalkEnd end_reason() const { return end_; }
    // Where the next marker is expected.
    std::size_t position() const { return pos_; }
    // Goes on from `pos`, e.g. past the entropy-coded data after SOS.
    void resume_at(std::size_t pos) {
        pos_ = pos;
        end_ = JpegWalkEnd::walking;
    }

private:
    bytes::Span b_;
    std::size_t pos_;
    HeadCheck check_;
    JpegWalkEnd end_ = JpegWalkEnd::walking;
};

}  // namespace quillo_core::image_source
