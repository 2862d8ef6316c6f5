// One kind of fact for a known list of catalog photos, read in batches of
// 500 ids a statement, and single values out of the XMP packets the
// catalog stores as text or compressed.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/lightroom/photos.h"
#include "core/support/error.h"

namespace quillo_core::lrcat {

// Ids bound per statement by the batched reads.
inline constexpr std::size_t kIdsPerStatement = 500;

// The IPTC place of each given photo the catalog holds (its values may
// all be absent).
Result<std::unordered_map<std::string, IptcPlace>> read_places(sqlite3* catalog,
                                                               std::span<const std::string> id_globals);
// The capture time of each given photo that has a non-blank one (as stored).
Result<std::unordered_map<std::string, std::string>> read_capture_times(sqlite3* catalog,
                                                                        std::span<const std::string> id_globals);
// The "tiff:Make" of each given photo's XMP packet, by local id.
Result<std::unordered_map<std::int64_t, std::string>> read_camera_makes(sqlite3* catalog,
                                                                        std::span<const std::int64_t> id_locals);

// Inflated packets larger than this give no text.
inline constexpr std::size_t kMaxXmpBytes = 16u << 20;

// The text of a stored packet: the blob itself when its first byte after
// white space is "<" (ill-formed UTF-8 replaced), else 4 bytes then a zlib
// stream whose inflated bytes must be UTF-8 and at most kMaxXmpBytes.
std::optional<std::string> xmp_packet_text(std::span<const std::uint8_t> blob);

// The value of a simple property (`tag`="…" or <tag>…</tag>, the first
// attribute form winning), entities replaced, trimmed; none when absent
// or blank.
std::optional<std::string> xmp_tag_value(std::string_view xmp, std::string_view tag);

}  // namespace quillo_core::lrcat
