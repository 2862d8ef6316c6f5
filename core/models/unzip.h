// Unpacks a downloaded ZIP archive of a model into a folder.
//
// Only regular files and folders are unpacked, each under a name enclosed in
// the folder: an entry whose name is absolute or climbs out with "..", and
// any link or special entry, is skipped. Files get default permissions (the
// archive's modes are not applied) and are flushed to disk before the call
// returns, so the folder can be moved into place as a whole.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "core/support/error.h"

namespace quillo_core::models {

// The entry's path made relative to the folder, or none when it is absolute
// or climbs above the folder; an empty path names the folder itself.
std::optional<std::filesystem::path> enclosed_name(std::string_view entry_name);

// Unpacks every enclosed regular file and folder of `archive` into `folder`
// (which must exist). Fails before writing anything when the entries declare
// more than `max_total` bytes, and stops when they unpack to more.
Result<> unzip_into(const std::filesystem::path& archive, const std::filesystem::path& folder,
                    std::uint64_t max_total);

}  // namespace quillo_core::models
