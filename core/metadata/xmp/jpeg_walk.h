// The JPEG segment walk of the XMP writers and the new file built around a
// new standard XMP segment. Only the standard segment is ever replaced,
// inserted or cut out; every other byte (Exif, extended XMP, IIM, the
// entropy-coded data after the start of scan) is copied as it was.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/support/error.h"

namespace quillo_core::xmp {

// Largest packet one standard XMP segment holds (65,535 - 2 - 29).
inline constexpr std::size_t kMaxApp1Packet = 65'504;

struct JpegLayout {
    // [start, end) of the first standard XMP segment, from its FF E1 bytes;
    // the same segment the readers read.
    std::optional<std::pair<std::size_t, std::size_t>> xmp_segment;
    // Its packet, or none when there is no segment or it is not UTF-8.
    std::optional<std::string> packet;
    // Where a new segment goes: after the last APPn segment, else after SOI.
    std::size_t insert_at = 2;

    // A segment is there but its packet cannot be read as text.
    bool packet_unreadable() const { return xmp_segment && !packet; }
};

Result<JpegLayout> jpeg_walk(std::span<const std::uint8_t> jpeg);

// The JPEG with the recorded segment replaced by one holding `packet` (cut
// out with no packet), or the new segment inserted at `insert_at` when
// none was recorded.
Result<std::vector<std::uint8_t>> jpeg_assemble(std::span<const std::uint8_t> jpeg,
                                                const std::optional<std::pair<std::size_t, std::size_t>>& segment,
                                                std::size_t insert_at, const std::optional<std::string>& packet);

// Appends one standard XMP APP1 segment holding the packet; a packet that
// does not fit one segment is an error (it is never split).
Result<> write_xmp_app1(std::vector<std::uint8_t>& out, std::string_view packet);

}  // namespace quillo_core::xmp
