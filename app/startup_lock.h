// The start-up lock: serialises the start-up of Quillo processes on this
// account, from before the data-folder checks until the database is
// migrated. A second process waits for it, then finds the database held.
#pragma once

#include <chrono>
#include <filesystem>

#include "core/support/error.h"

namespace quillo_tauri {

class StartupLock {
public:
    // Takes an exclusive flock on `path`, waiting at most `wait`. A timeout
    // fails with code "startup_locked".
    static quillo_core::Result<StartupLock> acquire(const std::filesystem::path& path,
                                                    std::chrono::milliseconds wait);
    StartupLock(StartupLock&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    StartupLock& operator=(StartupLock&&) = delete;
    StartupLock(const StartupLock&) = delete;
    ~StartupLock() { release(); }

    void release() noexcept;

private:
    explicit StartupLock(int fd) : fd_(fd) {}
    int fd_ = -1;
};

}  // namespace quillo_tauri
