/*
 * Tests whether source folders can be used and caches such answers. The scan's own check is
 * synchronous and gives a class of failure; the cache runs each probe on a detached thread, which
 * stores its answer in a table under one mutex and then signals the refresh that started it. A
 * refresh marks roots as being probed, waits up to its deadline and leaves late probes running.
 * Readers look just at the table, never at the disk.
 */
#include "core/sources/source_health.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <thread>

#include <fmt/format.h>

#include "core/sources/path_text.h"
#include "core/support/applog.h"

namespace quillo_core::source_health {

namespace {

ProbeFailure failure_of(int err) {
    const std::error_code ec(err, std::generic_category());
    return ProbeFailure{ec.message(), IoClass::of(ec)};
}

}  // namespace

IoClass IoClass::of(const std::error_code& ec) {
    // std::errc values compare through error conditions, so codes of the system category match as
    // well as generic ones.
    if (ec == std::errc::permission_denied || ec == std::errc::operation_not_permitted)
        return PermissionDenied;
    if (ec == std::errc::no_such_file_or_directory) return NotFound;
    return Other;
}

IoClass IoClass::of(int err) { return of(std::error_code(err, std::generic_category())); }

std::optional<ProbeFailure> probe_source(const std::filesystem::path& root,
                                         const std::optional<std::filesystem::path>& sample) {
    // Roots and samples are stored as text: probe their bytes.
    DIR* dir = ::opendir(path_text::path_bytes(root.native()).c_str());
    if (!dir) return failure_of(errno);
    ::closedir(dir);

    if (!sample) return std::nullopt;
    const std::string sample_bytes = path_text::path_bytes(sample->native());
    // O_NONBLOCK: a sample that turned into a FIFO must not hang the scan.
    const int fd = ::open(sample_bytes.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        const int err = errno;
        // The sample may simply have moved since the last scan; the walk will tell.
        if (IoClass::of(err) == IoClass::NotFound) return std::nullopt;
        return failure_of(err);
    }
    // Reading a byte tests that data really arrives, which a successful open does not show. An
    // empty file gives 0 and counts as usable.
    char byte = 0;
    ssize_t n;
    do {
        n = ::read(fd, &byte, 1);
    } while (n < 0 && errno == EINTR);
    // Saved first because close may overwrite errno; it has a meaning only when the read failed.
    const int err = errno;
    ::close(fd);
    if (n < 0 && IoClass::of(err) != IoClass::NotFound) return failure_of(err);
    return std::nullopt;
}

// Counts finished probes of one refresh; the refresh waits on it.
struct Reachability::Completion {
    std::mutex mutex;
    std::condition_variable cv;
    std::size_t done = 0;

    void send() {
        {
            std::lock_guard lock(mutex);
            ++done;
        }
        cv.notify_all();
    }
};

Reachability::Reachability(Options options) : options_(std::move(options)) {
    if (!options_.probe) options_.probe = &Reachability::metadata_readable;
    if (!options_.now) options_.now = [] { return Clock::now(); };
}

std::shared_ptr<Reachability> Reachability::create() { return create(Options{}); }

std::shared_ptr<Reachability> Reachability::create(Options options) {
    // The private constructor rules out std::make_shared; shared_from_this in refresh relies on
    // the shared_ptr made here.
    return std::shared_ptr<Reachability>(new Reachability(std::move(options)));
}

bool Reachability::metadata_readable(const std::string& root) {
    struct ::stat st {};
    return ::stat(path_text::path_bytes(root).c_str(), &st) == 0;
}

void Reachability::refresh(std::span<const std::string> roots, Clock::duration wait) {
    // The wait is real time whatever clock stamps the answers.
    const auto deadline = std::chrono::steady_clock::now() + wait;
    // Shared with the probe threads, since this call may time out and return while they still have
    // to signal.
    const auto done = std::make_shared<Completion>();
    std::size_t started = 0;
    {
        std::lock_guard lock(mutex_);
        const auto now = options_.now();
        for (const auto& root : roots) {
            const auto it = table_.find(root);
            // Roots skipped here, fresh or already being probed, are not waited for.
            if (it != table_.end() && (it->second.probing_since || now < it->second.expires_at)) continue;
            // The thread starts before the entry is marked, but it cannot store its answer while
            // mutex_ is held here. Without that, a quick probe could finish before the mark is
            // set, and the root would go on looking as if it were being probed.
            try {
                std::thread([self = shared_from_this(), root, done] { self->probe_thread(root, done); })
                    .detach();
            } catch (const std::exception& e) {
                applog::durable(fmt::format("reachability: no probe thread for {:?} ({})", root, e.what()));
                continue;
            }
            // A root already in the table keeps its last answer while the new probe runs; a new
            // one starts as reachable.
            auto& entry = table_.try_emplace(root, Entry{now, std::nullopt, true}).first->second;
            entry.probing_since = now;
            ++started;
        }
    }
    if (started == 0) return;
    std::unique_lock lock(done->mutex);
    done->cv.wait_until(lock, deadline, [&] { return done->done >= started; });
}

void Reachability::probe_thread(const std::string& root, const std::shared_ptr<Completion>& done) {
    ::pthread_setname_np(::pthread_self(), "quillo-reach");
    try {
        const auto start = options_.now();
        bool answer = false;
        try {
            answer = options_.probe(root);
        } catch (const std::exception& e) {
            applog::durable(fmt::format("reachability probe of {:?} failed: {}", root, e.what()));
        } catch (...) {
            applog::durable(fmt::format("reachability probe of {:?} failed", root));
        }
        {
            // Locked only after the probe, so a blocked root does not hold up readers of the
            // table. With the default limits an answer that took 0.3 s stays fresh for 10 s, and
            // one that took 1 s is stale at once.
            std::lock_guard lock(mutex_);
            const auto now = options_.now();
            auto& entry = table_.try_emplace(root, Entry{now, std::nullopt, true}).first->second;
            entry.reachable = answer;
            entry.probing_since.reset();
            // A slow answer is stale at once, so the next refresh asks again.
            entry.expires_at = now - start < options_.slow_probe_limit ? now + options_.answer_lifetime : now;
        }
    } catch (const std::exception& e) {
        applog::durable(fmt::format("reachability probe thread for {:?}: {}", root, e.what()));
    } catch (...) {
        applog::durable(fmt::format("reachability probe thread for {:?} ended abnormally", root));
    }
    // Outside the try blocks, so that a failed probe is counted too and the refresh need not wait
    // out its deadline.
    done->send();
}

bool Reachability::reachable(const std::string& root) const {
    std::lock_guard lock(mutex_);
    const auto it = table_.find(root);
    if (it == table_.end()) return true;
    const Entry& e = it->second;
    // With the default limit and a cached true, a probe running for 0.4 s still gives true, one
    // running for 1 s gives false. Expiry plays no part here: an old answer stands until it is
    // replaced.
    if (e.probing_since && options_.now() - *e.probing_since >= options_.slow_probe_limit) return false;
    return e.reachable;
}

bool Reachability::probing(const std::string& root) const {
    std::lock_guard lock(mutex_);
    const auto it = table_.find(root);
    return it != table_.end() && it->second.probing_since.has_value();
}

void Reachability::record(const std::string& root, bool answer) {
    std::lock_guard lock(mutex_);
    const auto now = options_.now();
    auto& entry = table_.try_emplace(root, Entry{now, std::nullopt, answer}).first->second;
    // probing_since is left alone, so a probe still running will overwrite this answer when it
    // ends.
    entry.reachable = answer;
    entry.expires_at = now + options_.answer_lifetime;
}

}  // namespace quillo_core::source_health
