/*
 * Holds an advisory file lock through an open descriptor, polling for it until a deadline.
 */
#include "app/startup_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

namespace quillo_tauri {

using quillo_core::Error;
using quillo_core::fail;

quillo_core::Result<StartupLock> StartupLock::acquire(const std::filesystem::path& path,
                                                     std::chrono::milliseconds wait) {
    std::error_code ec;
    // The error is not checked here, since a missing folder makes the open below fail with its own
    // message.
    std::filesystem::create_directories(path.parent_path(), ec);
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return fail("open {}: {}", path.string(), std::strerror(errno));
    auto deadline = std::chrono::steady_clock::now() + wait;
    // The lock is tried before the deadline is looked at, so a zero wait still makes one attempt.
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno != EWOULDBLOCK && errno != EINTR) {
            // Saved first, because close may overwrite errno.
            int e = errno;
            ::close(fd);
            return fail("lock {}: {}", path.string(), std::strerror(e));
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            ::close(fd);
            return std::unexpected(
                Error(fmt::format("another Quillo is starting (waited for {})", path.string()))
                    .with_code("startup_locked"));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return StartupLock(fd);
}

void StartupLock::release() noexcept {
    if (fd_ >= 0) {
        ::flock(fd_, LOCK_UN);
        ::close(fd_);
        // Makes a second call, or the destructor after an explicit release, do nothing.
        fd_ = -1;
    }
}

}  // namespace quillo_tauri
