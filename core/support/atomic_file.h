// Files that must never be half-written: the bytes go to a uniquely named
// temporary sibling, are flushed to disk, then replace the target by an
// atomic rename. Two writers of one path in this process are serialised.
#pragma once

#include <filesystem>
#include <string_view>

#include "core/support/error.h"

namespace quillo_core {

Result<> write_file_atomic(const std::filesystem::path& target, std::string_view bytes,
                           std::filesystem::perms mode = std::filesystem::perms::owner_read |
                                                         std::filesystem::perms::owner_write |
                                                         std::filesystem::perms::group_read |
                                                         std::filesystem::perms::others_read);

// Reads a whole file; a missing file is an error with code "not_found".
Result<std::string> read_file(const std::filesystem::path& path);

}  // namespace quillo_core
