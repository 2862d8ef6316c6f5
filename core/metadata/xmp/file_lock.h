// One lock per photo file for the whole read–edit–write of its packet.
//
// Two photos can share one sidecar (IMG_1.CR2 and IMG_1.JPG both use
// IMG_1.xmp), and a caller may read a packet, compose a new one and write
// it back: without one lock over all of that, the second edit would be
// built from the text before the first and silently undo it. The writers
// of this library take the lock themselves; a caller that reads and then
// writes takes it around both. The lock is re-entrant on one thread, and a
// symbolic link shares the lock of the file it names.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>

namespace quillo_core::xmp {

class FileEditLock {
public:
    explicit FileEditLock(const std::filesystem::path& path);
    // Takes the lock only when no other thread holds it; owns_lock() tells.
    FileEditLock(const std::filesystem::path& path, std::try_to_lock_t);
    ~FileEditLock();
    FileEditLock(const FileEditLock&) = delete;
    FileEditLock& operator=(const FileEditLock&) = delete;

    // How many locks of the path are held or awaited now (each nested hold
    // counts). Lets a caller see that another thread waits for a lock it
    // holds, e.g. to stage an interleaving without timing.
    bool owns_lock() const { return owned_; }

    static long users(const std::filesystem::path& path);

    struct Entry;

private:
    void attach(const std::filesystem::path& path);

    std::shared_ptr<Entry> entry_;
    bool owned_ = false;
};

}  // namespace quillo_core::xmp
