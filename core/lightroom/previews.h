// Lightroom Classic's preview cache beside a catalog: the preview index
// (previews.db), the preview pyramid files (.lrprev) and the store of root
// pixels (root-pixels.db). Everything here only reads.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/support/error.h"

namespace quillo_core::lrcat {

// One ImageCacheEntry row.
struct PreviewEntry {
    std::string uuid;
    std::string digest;
    std::optional<std::string> orientation;
    bool operator==(const PreviewEntry&) const = default;
};
using PreviewIndex = std::unordered_map<std::int64_t, PreviewEntry>;

// A preview uuid that may name folders and a file: at least 4 characters,
// hexadecimal digits and "-" only.
bool valid_uuid(std::string_view uuid);
// A preview digest that may be part of a file name: ASCII letters, digits
// and "-" only, not empty.
bool valid_digest(std::string_view digest);

// The preview index by imageId (a later row for the same photo replaces
// the earlier one). Entries whose uuid or digest could not name a file are
// left out: they would point outside the cache. The error is the
// statement's (no ImageCacheEntry table, not a database).
Result<PreviewIndex> preview_index(sqlite3* previews);

// companion/U[0]/U[0..4]/U-D.lrprev; none for a uuid or digest that
// cannot name a file.
std::optional<std::filesystem::path> lrprev_path(const std::filesystem::path& companion, std::string_view uuid,
                                                 std::string_view digest);

// Reads a whole preview file into `bytes`, whose memory is reused; false
// when it cannot be read (`bytes` then holds nothing of use).
bool read_preview_file(const std::filesystem::path& path, std::vector<std::uint8_t>& bytes);

// The longest accepted JPEG stream of the preview's pyramid file; none for
// a missing or unreadable file or one without a complete stream.
std::optional<std::vector<std::uint8_t>> lrprev_largest_jpeg(const std::filesystem::path& companion,
                                                             std::string_view uuid, std::string_view digest);
// The same stream without a copy: the file is read into `file` (its memory
// reused from an earlier read) and the answer points into it.
std::optional<std::span<const std::uint8_t>> lrprev_largest_jpeg_in(const std::filesystem::path& companion,
                                                                    std::string_view uuid, std::string_view digest,
                                                                    std::vector<std::uint8_t>& file);

// The JPEG of the RootPixels row with this uuid and digest; none when the
// store is missing, cannot be opened or holds no such blob.
std::optional<std::vector<std::uint8_t>> root_pixels_jpeg(const std::filesystem::path& companion,
                                                          std::string_view uuid, std::string_view digest);

}  // namespace quillo_core::lrcat
