/*
 * Keeps a process-wide table from normalized path to a shared recursive mutex. A lock object first
 * attaches to its path's entry, creating it if needed, then locks that entry's mutex and unlocks
 * it when destroyed. The table holds weak pointers, so the lock objects alone keep an entry alive.
 */
#include "core/metadata/xmp/file_lock.h"

#include <map>
#include <mutex>
#include <string>

#include "core/support/atomic_file.h"

namespace quillo_core::xmp {

struct FileEditLock::Entry {
    std::recursive_mutex mu;
};

namespace {

// Entries live while some lock of their path is held or awaited, so the
// registry stays as small as the set of files being edited.
struct Registry {
    std::mutex mu;
    std::map<std::string, std::weak_ptr<FileEditLock::Entry>> entries;
};

Registry& registry() {
    static Registry r;
    return r;
}

std::string key_of(const std::filesystem::path& path) {
    std::filesystem::path p = path;
    if (auto real = resolve_link_target(path)) p = *real;
    std::error_code ec;
    const std::filesystem::path abs = std::filesystem::absolute(p, ec);
    // "/a/b/../c.xmp" and "/a/c.xmp" give one key; different keys for one file would mean separate
    // mutexes.
    return (ec ? p : abs).lexically_normal().string();
}

}  // namespace

void FileEditLock::attach(const std::filesystem::path& path) {
    const std::string key = key_of(path);
    {
        // The table's mutex is released before the entry's is locked, so waiting for one file does
        // not hold up locks of others.
        Registry& r = registry();
        std::lock_guard lock(r.mu);
        auto& slot = r.entries[key];
        entry_ = slot.lock();
        if (!entry_) {
            entry_ = std::make_shared<Entry>();
            slot = entry_;
        }
        // Drop entries nobody holds any more.
        for (auto it = r.entries.begin(); it != r.entries.end();)
            it = it->second.expired() ? r.entries.erase(it) : std::next(it);
    }
}

FileEditLock::FileEditLock(const std::filesystem::path& path) {
    attach(path);
    entry_->mu.lock();
    owned_ = true;
}

FileEditLock::FileEditLock(const std::filesystem::path& path, std::try_to_lock_t) {
    attach(path);
    owned_ = entry_->mu.try_lock();
}

FileEditLock::~FileEditLock() {
    if (owned_) entry_->mu.unlock();
}

long FileEditLock::users(const std::filesystem::path& path) {
    const std::string key = key_of(path);
    Registry& r = registry();
    std::lock_guard lock(r.mu);
    const auto it = r.entries.find(key);
    // A waiting lock already holds its entry_, so use_count includes it.
    return it == r.entries.end() ? 0 : it->second.use_count();
}

}  // namespace quillo_core::xmp
