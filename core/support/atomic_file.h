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

// Replaces a file that users own, like write_file_atomic: a symbolic link
// is written through to the file it finally names (the link stays a link),
// and an existing file keeps its permission bits exactly; a new file gets
// the default mode above.
Result<> replace_file_atomic(const std::filesystem::path& target, std::string_view bytes);

// The file a path finally names once every symbolic link on it is followed
// (the path itself when it is no link); the target need not exist.
Result<std::filesystem::path> resolve_link_target(const std::filesystem::path& path);

// Reads a whole file; a missing file is an error with code "not_found".
Result<std::string> read_file(const std::filesystem::path& path);

}  // namespace quillo_core
