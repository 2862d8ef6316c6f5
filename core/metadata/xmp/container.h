// Where a photo's XMP packet lives: the sidecar next to it, the standard XMP
// segment of a JPEG, the XMP image resource of a Photoshop file.
//
// The readers never fail: a missing, unreadable, oversized or malformed
// container gives no packet.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "core/support/error.h"

namespace quillo_core::xmp {

// Files larger than these are not read for their packet.
inline constexpr std::uintmax_t kMaxSidecarBytes = 32u << 20;
inline constexpr std::uintmax_t kMaxPhotoBytes = 1u << 30;

// The 29 bytes that open the payload of the standard XMP APP1 segment: the
// XMP basic namespace URI and one zero byte.
inline constexpr std::string_view kJpegXmpId{"http://ns.adobe.com/xap/1.0/\0", 29};

// The photo path with its last extension replaced by "xmp"
// (IMG_0042.CR3 -> IMG_0042.xmp; "IMG" -> "IMG.xmp").
std::filesystem::path sidecar_path(const std::filesystem::path& photo);

// "jpg", "jpe", "jpeg", "jfif" in any ASCII case (no dot).
bool is_jpeg_ext(std::string_view ext);

// (payload start, segment end) of the first standard XMP APP1 segment; the
// payload starts with kJpegXmpId. None on any irregularity.
std::optional<std::pair<std::size_t, std::size_t>> find_jpeg_xmp(std::span<const std::uint8_t> bytes);

// The packet of the first standard XMP segment of JPEG bytes, when it is
// valid UTF-8.
std::optional<std::string> jpeg_packet_of(std::span<const std::uint8_t> bytes);

// The packet of a JPEG file's first standard XMP segment (valid UTF-8).
std::optional<std::string> read_packet_jpeg(const std::filesystem::path& path);
// The packet of a Photoshop file's XMP image resource (valid UTF-8).
std::optional<std::string> psd_packet(const std::filesystem::path& path);
inline std::optional<std::string> read_packet_psd(const std::filesystem::path& path) { return psd_packet(path); }

// The whole content of a regular file of at most `max` bytes: an error
// with code "not_found" when there is no file, another error when it is no
// regular file, is larger or cannot be read. A FIFO or device planted in
// its place never blocks the reader.
Result<std::string> read_container_file(const std::filesystem::path& path, std::uintmax_t max);

// A sidecar's whole text: none when it is missing, not a regular file,
// larger than kMaxSidecarBytes, unreadable or not valid UTF-8.
std::optional<std::string> read_sidecar_text(const std::filesystem::path& sidecar);

}  // namespace quillo_core::xmp
