/*
 * Replaces whole files by filling a temporary sibling and renaming it over the target, and reads
 * whole files back. Both public writers end in write_atomic; replace_file_atomic first follows
 * links and picks up the old file's mode. The flush of the folder after the rename is made at
 * once, or left to the list that tl_deferred_flushes names on the current thread. The per-path
 * mutexes are shared by the threads of this process and do not hold off other processes.
 */
#include "core/support/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>

namespace quillo_core {

namespace fs = std::filesystem;

namespace {

// One mutex per target path, so two writers in this process never race on
// the same file. Entries are never removed: the set of such files is small.
std::mutex& path_mutex(const fs::path& p) {
    // The registry lock covers only the lookup. The caller locks the returned mutex afterwards, so
    // writes to different paths do not wait for each other. The key is normalised as text: "a/./b"
    // and "a/b" share a mutex, but links are not looked through.
    static std::mutex registry_mu;
    static std::map<std::string, std::unique_ptr<std::mutex>> registry;
    std::lock_guard lock(registry_mu);
    auto& slot = registry[fs::absolute(p).lexically_normal().string()];
    if (!slot) slot = std::make_unique<std::mutex>();
    return *slot;
}

std::string temp_name(const fs::path& target) {
    static std::atomic<unsigned> counter{0};
    thread_local std::mt19937_64 rng{std::random_device{}()};
    // The process id and counter tell concurrent writers apart; the random part also avoids a name
    // left behind by an earlier process with the same id.
    return fmt::format(".{}.tmp-{}-{}-{:x}", target.filename().string(), ::getpid(), counter++, rng());
}

Result<> write_all(int fd, std::string_view bytes) {
    const char* p = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
        // A write may take fewer bytes than asked: if 60 of 100 are taken, p moves on by 60 and
        // the next round offers the other 40. A call interrupted by a signal is simply repeated.
        ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail("write: {}", std::strerror(errno));
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    return ok();
}

Result<> write_atomic(const fs::path& target, std::string_view bytes, fs::perms mode, bool exact_mode);

// The innermost open scope's list on this thread; null means each write flushes its folder itself.
thread_local PendingFolderFlushes* tl_deferred_flushes = nullptr;

Result<> flush_folder(const fs::path& dir) {
    const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0) return fail("open folder {} to flush it: {}", dir.string(), std::strerror(errno));
    const int r = ::fsync(dfd);
    // Saved before close, which may overwrite errno.
    const int e = errno;
    ::close(dfd);
    if (r != 0) return fail("flush folder {}: {}", dir.string(), std::strerror(e));
    return ok();
}

}  // namespace

PendingFolderFlushes::~PendingFolderFlushes() { (void)flush(); }

void PendingFolderFlushes::add(const fs::path& folder) {
    // A group's files mostly share one folder or a few: a linear look is enough.
    if (std::find(folders_.begin(), folders_.end(), folder) == folders_.end()) folders_.push_back(folder);
}

Result<> PendingFolderFlushes::flush() {
    std::optional<Error> first;
    // A failing folder does not stop the others from being flushed; only the first error is
    // reported.
    for (const fs::path& dir : folders_)
        if (auto r = flush_folder(dir); !r && !first) first = std::move(r).error();
    folders_.clear();
    if (first) return std::unexpected(std::move(*first));
    return ok();
}

// Remembers the enclosing scope's list for the destructor to put back. Scopes must therefore close
// on the thread that opened them, in reverse order, and `into` must outlive its scope.
DeferFolderFlushes::DeferFolderFlushes(PendingFolderFlushes& into) : outer_(tl_deferred_flushes) {
    tl_deferred_flushes = &into;
}

DeferFolderFlushes::~DeferFolderFlushes() { tl_deferred_flushes = outer_; }

Result<> write_file_atomic(const fs::path& target, std::string_view bytes, fs::perms mode) {
    return write_atomic(target, bytes, mode, false);
}

namespace {

// The path every link on `path` finally names, with its lstat when it
// exists (none when it does not).
Result<std::pair<fs::path, std::optional<struct stat>>> resolve_with_stat(const fs::path& path) {
    fs::path p = path;
    // The bound ends a loop such as a -> b -> a, which would otherwise be followed forever.
    for (int hops = 0; hops < 40; ++hops) {
        struct stat st{};
        if (::lstat(p.c_str(), &st) != 0) {
            // Also reached through a dangling link: p is then the missing file it names, which a
            // writer can create.
            if (errno == ENOENT) return std::pair{p, std::optional<struct stat>()};
            return fail("stat {}: {}", p.string(), std::strerror(errno));
        }
        if (!S_ISLNK(st.st_mode)) return std::pair{p, std::optional<struct stat>(st)};
        std::error_code ec;
        const fs::path next = fs::read_symlink(p, ec);
        if (ec) return fail("read link {}: {}", p.string(), ec.message());
        // A relative link counts from the folder holding it, not from the working directory:
        // /a/link containing "../b/f" leads to /a/../b/f.
        p = next.is_absolute() ? next : p.parent_path() / next;
    }
    return fail("too many levels of symbolic links at {}", path.string());
}

}  // namespace

Result<fs::path> resolve_link_target(const fs::path& path) {
    return TRY(resolve_with_stat(path)).first;
}

Result<> replace_file_atomic(const fs::path& target, std::string_view bytes) {
    // The final lstat of the walk is the file's own stat: no second look.
    const auto [real, st] = TRY(resolve_with_stat(target));
    if (st) {
        if (!S_ISREG(st->st_mode)) return fail("{} is not a regular file", real.string());
        // The mask drops the file type bits and keeps the permissions together with the setuid,
        // setgid and sticky bits.
        return write_atomic(real, bytes, static_cast<fs::perms>(st->st_mode & 07777), true);
    }
    return write_file_atomic(real, bytes);
}

namespace {

Result<> write_atomic(const fs::path& target, std::string_view bytes, fs::perms mode, bool exact_mode) {
    std::lock_guard lock(path_mutex(target));
    fs::path dir = target.parent_path();
    // A bare file name has an empty parent, which could not be opened for the folder flush.
    if (dir.empty()) dir = ".";
    fs::path tmp = dir / temp_name(target);
    // O_EXCL refuses a name that already exists, so no other file is ever truncated here. With a
    // umask of 022, a requested 0664 is created as 0644.
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, static_cast<mode_t>(mode));
    if (fd < 0) return fail("create {}: {}", tmp.string(), std::strerror(errno));
    auto cleanup = [&] { ::unlink(tmp.c_str()); };
    // The creation mode passes through the umask; a replaced file keeps its own.
    if (exact_mode && ::fchmod(fd, static_cast<mode_t>(mode)) != 0) {
        const int e = errno;
        ::close(fd);
        cleanup();
        return fail("keep the mode of {}: {}", target.string(), std::strerror(e));
    }
    if (auto r = write_all(fd, bytes); !r) {
        ::close(fd);
        cleanup();
        return std::unexpected(std::move(r).error().context(fmt::format("write {}", target.string())));
    }
    if (::fsync(fd) != 0 || ::close(fd) != 0) {
        cleanup();
        return fail("flush {}: {}", target.string(), std::strerror(errno));
    }
    // Has to follow the fsync: renaming first could let a power loss leave the target's name on
    // incomplete contents. The sibling lies in the target's folder because a rename cannot cross
    // file systems.
    if (::rename(tmp.c_str(), target.c_str()) != 0) {
        int e = errno;
        cleanup();
        return fail("replace {}: {}", target.string(), std::strerror(e));
    }
    // Make the rename itself durable, now or when the thread's deferred
    // flushes are made.
    if (tl_deferred_flushes) tl_deferred_flushes->add(dir);
    else (void)flush_folder(dir);
    // A failed folder flush is not reported, since the target already has its new contents by now.
    return ok();
}

}  // namespace

// Only a failed open with ENOENT gets the "not_found" code; other failures, such as denied
// permission, carry none. An empty file gives an empty string.
Result<std::string> read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        Error e(fmt::format("cannot read {}: {}", path.string(), std::strerror(errno)));
        if (errno == ENOENT) e.with_code("not_found");
        return std::unexpected(std::move(e));
    }
    std::ostringstream ss;
    ss << in.rdbuf();
    if (in.bad()) return fail("read {} failed", path.string());
    return std::move(ss).str();
}

}  // namespace quillo_core
