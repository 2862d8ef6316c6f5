// The search for complete JPEG streams inside RAW and TIFF files (previews),
// and the reading of their frame size.
//
// RAW files are tens of megabytes of mostly sensor data, so every walk here
// only moves forward, and a position from which a walk once failed is never
// walked again: the whole search stays linear in the buffer size even on a
// buffer crafted to be full of start-of-image markers.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "core/decode/image_source.h"
#include "core/decode/image_source/bytes.h"
#include "core/decode/image_source/jpeg_segments.h"

namespace quillo_core::image_source {
namespace {

using bytes::Span;

bool is_rst(std::uint8_t m) { return m >= 0xD0 && m <= 0xD7; }

// The frame readers look at a marker only with four bytes in hand, as a
// segment head has; a marker in the last three bytes ends their walk.
bool needs_whole_head(std::size_t, std::size_t avail) { return avail == 4; }

// Finds the first FF at or after `from` whose next byte is neither 00 nor a
// restart marker: the end of a scan's entropy-coded data.
std::optional<std::size_t> entropy_end(Span b, std::size_t from) {
    const std::size_t n = b.size();
    std::size_t p = from;
    while (p + 1 < n) {
        const void* hit = std::memchr(b.data() + p, 0xFF, n - 1 - p);
        if (!hit) return std::nullopt;
        p = static_cast<std::size_t>(static_cast<const std::uint8_t*>(hit) - b.data());
        const std::uint8_t next = b[p + 1];
        if (next != 0x00 && !is_rst(next)) return p;
        p += 1;
    }
    return std::nullopt;
}

// Memory shared by the walks of one search so that failures are not
// repeated: `dead` marks marker positions from which the walk to the end
// of the stream is known to fail; `scan_from`/`scan_to` remember the last
// entropy scan (its answer holds for any start inside it).
struct SearchMemo {
    std::vector<bool> dead;
    std::size_t scan_from = 1, scan_to = 0;
    std::optional<std::size_t> scan_answer;
    std::vector<std::size_t> visited;

    bool is_dead(std::size_t p) const { return !dead.empty() && p < dead.size() && dead[p]; }
};

std::optional<std::size_t> segment_end(Span b, std::size_t start, SearchMemo* memo) {
    const std::size_t n = b.size();
    if (!bytes::fits(n, start, 2)) return std::nullopt;
    JpegSegments walk(b, start + 2);
    if (memo) memo->visited.clear();
    auto give_up = [&]() -> std::optional<std::size_t> {
        if (memo) {
            if (memo->dead.empty()) memo->dead.assign(n, false);
            for (std::size_t v : memo->visited) memo->dead[v] = true;
        }
        return std::nullopt;
    };
    for (;;) {
        const std::size_t at = walk.position();
        if (memo && at < n) {
            if (memo->is_dead(at)) return give_up();
            memo->visited.push_back(at);
        }
        const auto seg = walk.next();
        if (!seg) return give_up();
        if (seg->marker == kJpegEoi) return seg->end();
        if (!seg->length_ok()) return give_up();
        if (seg->marker != kJpegSos) continue;
        // The entropy-coded data runs up to the first marker that is not a
        // restart; the walk goes on from there.
        const std::size_t p = seg->end();
        if (p >= n) return give_up();
        std::optional<std::size_t> next;
        if (memo && p >= memo->scan_from && p <= memo->scan_to) {
            next = memo->scan_answer;
        } else {
            next = entropy_end(b, p);
            if (memo) {
                memo->scan_from = p;
                memo->scan_to = next ? *next : n;
                memo->scan_answer = next;
            }
        }
        if (!next) return give_up();
        walk.resume_at(*next);
    }
}

// Walks the header of the stream at `s` up to its frame header: true for a
// baseline, extended or progressive frame (what the JPEG decoder reads).
bool accepted_frame(Span b, std::size_t s) {
    JpegSegments walk(b, s + 2, needs_whole_head);
    while (const auto seg = walk.next()) {
        const std::uint8_t m = seg->marker;
        if (m == 0xC0 || m == 0xC1 || m == 0xC2) return true;
        if (m == 0xC3 || (m >= 0xC5 && m <= 0xC7) || (m >= 0xC9 && m <= 0xCB) ||
            (m >= 0xCD && m <= 0xCF) || m == kJpegEoi || m == kJpegSos)
            return false;
    }
    return false;
}

}  // namespace

std::optional<std::size_t> jpeg_segment_end(std::span<const std::uint8_t> bytes, std::size_t start) {
    return segment_end(bytes, start, nullptr);
}

std::optional<std::pair<std::uint32_t, std::uint32_t>> jpeg_frame_dims(std::span<const std::uint8_t> b,
                                                                       std::size_t start) {
    const std::size_t n = b.size();
    if (start > n) return std::nullopt;
    JpegSegments walk(b, start + 2, needs_whole_head);
    while (const auto seg = walk.next()) {
        const std::uint8_t m = seg->marker;
        if (m == 0xC0 || m == 0xC1 || m == 0xC2) {
            // Read from the buffer, as far as it goes, even where the frame
            // header's own length is shorter.
            const std::size_t p = seg->offset;
            if (!bytes::fits(n, p, 9)) return std::nullopt;
            const std::uint32_t h = bytes::be16(b, p + 5);
            const std::uint32_t w = bytes::be16(b, p + 7);
            if (w == 0 || h == 0) return std::nullopt;
            return std::pair{w, h};
        }
        if (m == kJpegEoi || m == kJpegSos) return std::nullopt;
    }
    return std::nullopt;
}

std::vector<ByteRange> embedded_jpeg_ranges(std::span<const std::uint8_t> b) {
    std::vector<ByteRange> out;
    const std::size_t n = b.size();
    SearchMemo memo;
    std::size_t pos = 0;
    while (pos + 1 < n) {
        const void* hit = std::memchr(b.data() + pos, 0xFF, n - 1 - pos);
        if (!hit) break;
        const std::size_t s = static_cast<std::size_t>(static_cast<const std::uint8_t*>(hit) - b.data());
        if (b[s + 1] != 0xD8) {
            pos = s + 1;
            continue;
        }
        const auto end = segment_end(b, s, &memo);
        if (!end) {
            pos = s + 1;
            continue;
        }
        if (accepted_frame(b, s)) out.push_back({s, *end});
        pos = *end;
    }
    return out;
}

namespace {
// The largest range, the first one on a tie.
const ByteRange* largest_of(std::span<const ByteRange> ranges) {
    const ByteRange* best = nullptr;
    for (const auto& r : ranges)
        if (!best || r.size() > best->size()) best = &r;
    return best;
}
}  // namespace

std::optional<ByteRange> largest_embedded_jpeg_range(std::span<const std::uint8_t> b) {
    const auto ranges = embedded_jpeg_ranges(b);
    const ByteRange* best = largest_of(ranges);
    if (!best) return std::nullopt;
    return *best;
}

std::optional<std::vector<std::uint8_t>> largest_embedded_jpeg(std::span<const std::uint8_t> b) {
    const auto best = largest_embedded_jpeg_range(b);
    if (!best) return std::nullopt;
    return std::vector<std::uint8_t>(b.begin() + static_cast<std::ptrdiff_t>(best->start),
                                     b.begin() + static_cast<std::ptrdiff_t>(best->end));
}

std::optional<ByteRange> analysis_range_among(std::span<const std::uint8_t> b,
                                              std::span<const ByteRange> ranges) {
    const ByteRange* largest = largest_of(ranges);
    if (!largest) return std::nullopt;
    const auto ldims = jpeg_frame_dims(b, largest->start);
    if (!ldims) return *largest;
    auto aspect = [](std::pair<std::uint32_t, std::uint32_t> d) {
        const double longer = std::max(d.first, d.second);
        const double shorter = std::min(d.first, d.second);
        return longer / std::max(shorter, 1.0);
    };
    const double a = aspect(*ldims);
    const ByteRange* pick = nullptr;
    std::uint64_t pick_pixels = 0;
    for (const auto& r : ranges) {
        const auto d = jpeg_frame_dims(b, r.start);
        if (!d) continue;
        if (std::max(d->first, d->second) < kAnalysisMaxSide) continue;
        if (std::abs(aspect(*d) / a - 1.0) > 0.01) continue;
        const std::uint64_t pixels = std::uint64_t{d->first} * d->second;
        if (!pick || pixels < pick_pixels) {
            pick = &r;
            pick_pixels = pixels;
        }
    }
    return pick ? *pick : *largest;
}

}  // namespace quillo_core::image_source
