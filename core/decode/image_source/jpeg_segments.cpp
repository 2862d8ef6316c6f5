#include "core/decode/image_source/jpeg_segments.h"

#include <algorithm>

namespace quillo_core::image_source {

namespace {

// TEM, RST0-7 and SOI carry no length field.
bool stands_alone(std::uint8_t m) { return m == 0x01 || (m >= 0xD0 && m <= 0xD8); }

}  // namespace

std::optional<JpegSegment> JpegSegments::next() {
    const std::size_t n = b_.size();
    while (end_ == JpegWalkEnd::walking) {
        // A marker head is read as one unit of up to four bytes: FF, the
        // marker and, for a segment, its length.
        const std::size_t avail = pos_ < n ? std::min<std::size_t>(4, n - pos_) : 0;
        if (check_ && !check_(pos_, avail)) {
            end_ = JpegWalkEnd::refused;
            break;
        }
        if (avail < 2) {
            end_ = avail == 0 ? JpegWalkEnd::end_of_data : JpegWalkEnd::truncated;
            break;
        }
        if (b_[pos_] != 0xFF) {
            end_ = JpegWalkEnd::not_a_marker;
            break;
        }
        const std::uint8_t m = b_[pos_ + 1];
        if (m == 0xFF) {  // a fill byte before the marker
            pos_ += 1;
            continue;
        }
        JpegSegment seg;
        seg.marker = m;
        seg.offset = pos_;
        if (stands_alone(m) || m == kJpegEoi) {
            seg.standalone = true;
            pos_ += 2;
            if (m == kJpegEoi) end_ = JpegWalkEnd::end_of_image;
            return seg;
        }
        if (avail < 4) {
            end_ = JpegWalkEnd::truncated;
            break;
        }
        seg.length = bytes::be16(b_, pos_ + 2);
        if (seg.length < 2) {
            // Shown once, for the readers that decide on the marker alone;
            // nothing after it can be found.
            end_ = JpegWalkEnd::bad_length;
            return seg;
        }
        const std::size_t from = pos_ + 4;
        seg.payload = b_.subspan(from, std::min<std::size_t>(std::size_t{seg.length} - 2, n - from));
        pos_ = seg.end();
        if (m == kJpegSos) end_ = JpegWalkEnd::start_of_scan;
        return seg;
    }
    return std::nullopt;
}

}  // namespace quillo_core::image_source
