/*
 * Finds where a JPEG's XMP segment lies and rebuilds the file's bytes around a new one. The walk
 * reads segment headers up to the scan data and reports byte offsets; the assembly takes such
 * offsets back, so they must come from the very bytes it is given. Everything works on memory, and
 * a failed assembly returns the error without the partly built output.
 */
#include "core/metadata/xmp/jpeg_walk.h"

#include <cstring>

#include "core/metadata/xmp/container.h"
#include "core/text/text.h"

namespace quillo_core::xmp {

Result<JpegLayout> jpeg_walk(std::span<const std::uint8_t> d) {
    if (d.size() < 2 || d[0] != 0xFF || d[1] != 0xD8) return fail("not a JPEG (missing SOI)");
    JpegLayout layout;
    std::size_t i = 2;
    while (i + 4 <= d.size()) {
        if (d[i] != 0xFF) return fail("bad marker at {}", i);
        const std::uint8_t m = d[i + 1];
        // A marker may be preceded by extra FF fill bytes; stepping one byte at a time makes the
        // last FF the marker's start.
        if (m == 0xFF) {
            i += 1;
            continue;
        }
        if (m == 0xD9 || m == 0xDA) break;
        // TEM and the restart markers have no length field, so the bytes after them must not be
        // read as one.
        if (m == 0x01 || (m >= 0xD0 && m <= 0xD7)) {
            i += 2;
            continue;
        }
        // The big-endian length counts its own two bytes but not the marker: 00 10 is 16, so the
        // segment ends at i + 18.
        const std::size_t len = (std::size_t{d[i + 2]} << 8) | d[i + 3];
        const std::size_t end = i + 2 + len;
        if (len < 2 || end > d.size()) return fail("bad segment length");
        // The first standard segment is the one every reader takes; later
        // copies stay as they are.
        if (m == 0xE1 && !layout.xmp_segment && len - 2 >= kJpegXmpId.size() &&
            std::memcmp(&d[i + 4], kJpegXmpId.data(), kJpegXmpId.size()) == 0) {
            layout.xmp_segment = std::pair{i, end};
            const std::size_t from = i + 4 + kJpegXmpId.size();
            std::string packet(reinterpret_cast<const char*>(d.data()) + from, end - from);
            if (taxonomy::valid_utf8(packet)) layout.packet = std::move(packet);
        }
        if (m >= 0xE0 && m <= 0xEF) layout.insert_at = end;
        i = end;
    }
    return layout;
}

Result<> write_xmp_app1(std::vector<std::uint8_t>& out, std::string_view packet) {
    if (packet.size() > kMaxApp1Packet) return fail("XMP packet too large for one APP1 (ExtendedXMP unsupported)");
    // The largest packet gives 65,504 + 2 + 29 = 65,535, just what two bytes hold. A packet of
    // 1,000 bytes gives 1,031, written as 04 07.
    const std::size_t len = packet.size() + 2 + kJpegXmpId.size();
    out.insert(out.end(), {0xFF, 0xE1, static_cast<std::uint8_t>(len >> 8), static_cast<std::uint8_t>(len)});
    out.insert(out.end(), kJpegXmpId.begin(), kJpegXmpId.end());
    out.insert(out.end(), packet.begin(), packet.end());
    return ok();
}

Result<std::vector<std::uint8_t>> jpeg_assemble(std::span<const std::uint8_t> jpeg,
                                                const std::optional<std::pair<std::size_t, std::size_t>>& segment,
                                                std::size_t insert_at, const std::optional<std::string>& packet) {
    // With no recorded segment the cut is empty, so both copies meet at insert_at and no byte is
    // dropped.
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
