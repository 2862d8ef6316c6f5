#include "core/metadata/xmp/jpeg_walk.h"

#include <cstring>

#include "core/decode/image_source/jpeg_segments.h"
#include "core/metadata/xmp/container.h"
#include "core/text/text.h"

namespace quillo_core::xmp {

Result<JpegLayout> jpeg_walk(std::span<const std::uint8_t> d) {
    namespace is = image_source;
    if (d.size() < 2 || d[0] != 0xFF || d[1] != is::kJpegSoi) return fail("not a JPEG (missing SOI)");
    JpegLayout layout;
    is::JpegSegments walk(d);
    while (auto seg = walk.next()) {
        if (seg->marker == is::kJpegSos || seg->marker == is::kJpegEoi) break;
        if (seg->standalone) continue;
        if (!seg->complete()) return fail("bad segment length");
        const std::size_t end = seg->end();
        // The first standard segment is the one every reader takes; later
        // copies stay as they are.
        if (seg->marker == is::kJpegApp1 && !layout.xmp_segment && seg->payload.size() >= kJpegXmpId.size() &&
            std::memcmp(seg->payload.data(), kJpegXmpId.data(), kJpegXmpId.size()) == 0) {
            layout.xmp_segment = std::pair{seg->offset, end};
            const auto body = seg->payload.subspan(kJpegXmpId.size());
            std::string packet(reinterpret_cast<const char*>(body.data()), body.size());
            if (taxonomy::valid_utf8(packet)) layout.packet = std::move(packet);
        }
        if (seg->marker >= 0xE0 && seg->marker <= 0xEF) layout.insert_at = end;
    }
    if (walk.end_reason() == is::JpegWalkEnd::not_a_marker) return fail("bad marker at {}", walk.position());
    return layout;
}

Result<> write_xmp_app1(std::vector<std::uint8_t>& out, std::string_view packet) {
    if (packet.size() > kMaxApp1Packet) return fail("XMP packet too large for one APP1 (ExtendedXMP unsupported)");
    const std::size_t len = packet.size() + 2 + kJpegXmpId.size();
    out.insert(out.end(), {0xFF, 0xE1, static_cast<std::uint8_t>(len >> 8), static_cast<std::uint8_t>(len)});
    out.insert(out.end(), kJpegXmpId.begin(), kJpegXmpId.end());
    out.insert(out.end(), packet.begin(), packet.end());
    return ok();
}

Result<std::vector<std::uint8_t>> jpeg_assemble(std::span<const std::uint8_t> jpeg,
                                                const std::optional<std::pair<std::size_t, std::size_t>>& segment,
                                                std::size_t insert_at, const std::optional<std::string>& packet) {
    std::size_t cut_from = insert_at, cut_to = insert_at;
    if (segment) std::tie(cut_from, cut_to) = *segment;
    if (cut_from > cut_to || cut_to > jpeg.size()) return fail("segment outside the file");
    std::vector<std::uint8_t> out;
    out.reserve(jpeg.size() + 256);
    out.insert(out.end(), jpeg.begin(), jpeg.begin() + static_cast<std::ptrdiff_t>(cut_from));
    if (packet) TRY(write_xmp_app1(out, *packet));
    out.insert(out.end(), jpeg.begin() + static_cast<std::ptrdiff_t>(cut_to), jpeg.end());
    return out;
}

}  // namespace quillo_core::xmp
