// The pixel signature of a JPEG: a digest of its compressed picture data
// that ignores the metadata segments before the scan, so rewriting EXIF,
// XMP or IPTC keeps the signature while any change to the picture moves it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace quillo_core::pixel_sig {

// "jpeg:" and the lower-case hex BLAKE3 digest of the bytes from the first
// start-of-scan marker to the end; none for anything that is not a JPEG
// whose markers lead to a scan.
std::optional<std::string> pixel_sig(std::span<const std::uint8_t> bytes);

}  // namespace quillo_core::pixel_sig
