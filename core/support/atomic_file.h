// Files that must never be half-written: the bytes go to a uniquely named
// temporary sibling, are flushed to disk, then replace the target by an
// atomic rename. Two writers of one path in this process are serialised.
#pragma once

#include <filesystem>
#include <string_view>
#include <vector>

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

// Folders owed the flush that makes a rename in them durable. While a
// DeferFolderFlushes scope is open on a thread, the atomic writes made on
// that thread leave that flush to the list (their files' bytes are still
// flushed before the rename), so files written together into one folder
// share one flush of it. Until flush() has succeeded, a power loss may undo
// those renames, each file then keeping its old contents whole: whoever
// records such a write as done flushes first.
class PendingFolderFlushes {
public:
    PendingFolderFlushes() = default;
    // Flushes what is left; a failure there is nobody's to hear, as with
    // the flush an atomic write makes itself.
    ~PendingFolderFlushes();
    PendingFolderFlushes(const PendingFolderFlushes&) = delete;
    PendingFolderFlushes& operator=(const PendingFolderFlushes&) = delete;

    // Flushes every folder listed, each once, and empties the list (a
    // folder that failed included). An error when a folder could not be
    // opened or flushed: the renames in it are not known to be durable.
    Result<> flush();

    // The folders listed, each once, in the order first listed.
    const std::vector<std::filesystem::path>& folders() const { return folders_; }

    void add(const std::filesystem::path& folder);

private:
    std::vector<std::filesystem::path> folders_;
};

// Puts off the folder flushes of this thread's atomic writes into `into`
// while it lives; scopes nest, the innermost one collecting.
class DeferFolderFlushes {
public:
    explicit DeferFolderFlushes(PendingFolderFlushes& into);
    ~DeferFolderFlushes();
    DeferFolderFlushes(const DeferFolderFlushes&) = delete;
    DeferFolderFlushes& operator=(const DeferFolderFlushes&) = delete;

private:
    PendingFolderFlushes* outer_;
};

// Reads a whole file; a missing file is an error with code "not_found".
Result<std::string> read_file(const std::filesystem::path& path);

}  // namespace quillo_core
