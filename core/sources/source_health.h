// Whether source roots can be reached right now, and how I/O failures are
// classed.
//
// Folder sources live on external disks and network shares that come and
// go, and asking a dead share can block for a long time. `Reachability`
// keeps the answers in a cache shared by every handler and task; probes run
// on threads of their own and callers wait for fresh answers only up to a
// limit they choose. A root whose probe has been running for a while counts
// as unreachable until the probe comes back.
//
// `probe_source` is the stricter, synchronous check a folder scan makes
// before walking a root.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <system_error>

namespace quillo_core::source_health {

// The class of an I/O failure. Used like an enum:
// `IoClass::of(ec) == IoClass::NotFound`, `switch (cls) { case IoClass::Other: ... }`.
class IoClass {
public:
    enum Value : std::uint8_t { PermissionDenied, NotFound, Other };

    constexpr IoClass(Value v) : v_(v) {}  // NOLINT: implicit on purpose
    constexpr operator Value() const { return v_; }

    // "permission denied" (EACCES, EPERM) and "not found" (ENOENT); anything
    // else, success included, is Other.
    static IoClass of(const std::error_code& ec);
    // The same for an errno value.
    static IoClass of(int err);

private:
    Value v_;
};

// Why `probe_source` found a source unusable.
struct ProbeFailure {
    std::string message;  // the failure's display text
    IoClass io_class = IoClass::Other;
};

// Lists the root folder, then (with a sample photo known to lie in the
// source) opens the sample and reads one byte. A sample that no longer
// exists leaves the source usable: the walk will tell. Nothing when usable.
std::optional<ProbeFailure> probe_source(const std::filesystem::path& root,
                                         const std::optional<std::filesystem::path>& sample);

// The shared cache of reachability answers. Always held by shared_ptr
// (probe threads keep it alive): make one with `create`.
class Reachability : public std::enable_shared_from_this<Reachability> {
public:
    using Clock = std::chrono::steady_clock;
    // The test run on a root; true when reachable. It may block.
    using Probe = std::function<bool(const std::string& root)>;

    struct Options {
        Probe probe;                                          // default: the root's metadata can be read
        Clock::duration answer_lifetime = std::chrono::seconds(10);
        Clock::duration slow_probe_limit = std::chrono::seconds(1);
        std::function<Clock::time_point()> now;               // default: Clock::now
    };

    // An empty cache with the default probe, 10 s answers and a 1 s
    // slow-probe limit.
    static std::shared_ptr<Reachability> create();
    static std::shared_ptr<Reachability> create(Options options);

    // Starts a probe for every listed root whose answer is missing or stale
    // and that is not being probed already, then waits until those probes
    // answered or `wait` passed. Probes still running afterwards record
    // their answer when they end. Blocks the calling thread.
    void refresh(std::span<const std::string> roots, Clock::duration wait);
    // The cached answer; never touches the file system. A root never asked
    // about is reachable; one whose probe has run for the slow-probe limit
    // or longer is not.
    bool reachable(const std::string& root) const;
    // Whether a probe of the root is running now: its answer is not in yet.
    bool probing(const std::string& root) const;
    // Stores an answer learned elsewhere (a relinked catalog, say); fresh
    // for the answer lifetime, without ending a running probe.
    void record(const std::string& root, bool answer);

    // The default probe: whether the root's metadata can be read, links
    // followed.
    static bool metadata_readable(const std::string& root);

private:
    struct Entry {
        Clock::time_point expires_at;
        std::optional<Clock::time_point> probing_since;
        bool reachable = true;
    };
    struct Completion;

    explicit Reachability(Options options);
    void probe_thread(const std::string& root, const std::shared_ptr<Completion>& done);

    Options options_;
    mutable std::mutex mutex_;
    std::map<std::string, Entry> table_;
};

}  // namespace quillo_core::source_health
