#include "core/sources/source_health.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/test_support.h"

namespace sh = quillo_core::source_health;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = sh::Reachability::Clock;

namespace {

// A probe the test drives: each call blocks until the test releases it
// with an answer. Shared with the probe threads, which may outlive a step.
struct ProbeGate {
    std::mutex mutex;
    std::condition_variable cv;
    std::map<std::string, bool> answers;  // released roots and their answer
    std::map<std::string, int> calls;
    int active = 0;

    bool probe(const std::string& root) {
        std::unique_lock lock(mutex);
        ++calls[root];
        ++active;
        cv.wait(lock, [&] { return answers.contains(root); });
        const bool a = answers[root];
        answers.erase(root);
        --active;
        return a;
    }
    int running() {
        std::lock_guard lock(mutex);
        return active;
    }
    void release(const std::string& root, bool answer) {
        {
            std::lock_guard lock(mutex);
            answers[root] = answer;
        }
        cv.notify_all();
    }
    int count(const std::string& root) {
        std::lock_guard lock(mutex);
        return calls[root];
    }
};

struct FakeClock {
    std::atomic<Clock::duration::rep> offset{0};
    Clock::time_point now() const { return Clock::time_point(Clock::duration(offset.load())); }
    void advance(Clock::duration d) { offset += d.count(); }
};

struct Harness {
    std::shared_ptr<ProbeGate> gate = std::make_shared<ProbeGate>();
    std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
    std::shared_ptr<sh::Reachability> cache;

    Harness() {
        sh::Reachability::Options o;
        o.probe = [g = gate](const std::string& root) { return g->probe(root); };
        o.now = [c = clock] { return c->now(); };
        cache = sh::Reachability::create(std::move(o));
    }
    void refresh(const std::string& root, Clock::duration wait = 0ms) {
        const std::string roots[] = {root};
        cache->refresh(roots, wait);
    }
    // Waits (real time) until the root's answer equals `want`.
    bool eventually(const std::string& root, bool want) {
        for (int i = 0; i < 500; ++i) {
            if (cache->reachable(root) == want) return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }
    // Probes of the root started so far, once at least `expected` have
    // (probe threads start asynchronously); a little later, to catch extras.
    int calls(const std::string& root, int expected) {
        for (int i = 0; i < 500 && gate->count(root) < expected; ++i) std::this_thread::sleep_for(10ms);
        std::this_thread::sleep_for(20ms);
        return gate->count(root);
    }
    // Releases a probe and waits until its answer is visible.
    void answer(const std::string& root, bool value) {
        gate->release(root, value);
        ASSERT_TRUE(eventually(root, value));
        while (gate->running() > 0) std::this_thread::sleep_for(1ms);
    }
};

}  // namespace

TEST(Reachability, SlowProbeCountsAsUnreachableUntilItAnswers) {
    Harness h;
    EXPECT_TRUE(h.cache->reachable("/never"));
    h.refresh("/r");
    EXPECT_EQ(h.calls("/r", 1), 1);
    h.clock->advance(999ms);
    EXPECT_TRUE(h.cache->reachable("/r"));
    h.clock->advance(1ms);
    EXPECT_FALSE(h.cache->reachable("/r"));
    // A second refresh does not start another probe while one runs.
    h.refresh("/r");
    EXPECT_EQ(h.calls("/r", 1), 1);
    h.answer("/r", true);
    // The probe took 1 s: its answer is stale at once and the next refresh
    // probes again.
    h.refresh("/r");
    EXPECT_EQ(h.calls("/r", 2), 2);
    h.answer("/r", true);
}

TEST(Reachability, AnswersLastTenSeconds) {
    Harness h;
    h.refresh("/r");
    h.answer("/r", false);
    h.clock->advance(3s);
    h.refresh("/r");
    EXPECT_EQ(h.calls("/r", 1), 1);
    EXPECT_FALSE(h.cache->reachable("/r"));
    h.clock->advance(7s);
    h.refresh("/r");
    EXPECT_EQ(h.calls("/r", 2), 2);
    // While the new probe runs (under 1 s), the old answer holds.
    EXPECT_FALSE(h.cache->reachable("/r"));
    h.answer("/r", true);
}

TEST(Reachability, RecordDuringProbeIsReplacedByTheProbe) {
    Harness h;
    h.refresh("/r");
    h.cache->record("/r", false);
    EXPECT_FALSE(h.cache->reachable("/r"));
    h.answer("/r", true);
    // A recorded answer is fresh for 10 s: no probe.
    h.cache->record("/s", false);
    h.clock->advance(9s);
    h.refresh("/s");
    EXPECT_EQ(h.calls("/s", 0), 0);
    EXPECT_FALSE(h.cache->reachable("/s"));
}

TEST(Reachability, ConcurrentRefreshesShareOneProbe) {
    Harness h;
    std::vector<std::jthread> callers;
    for (int i = 0; i < 4; ++i) callers.emplace_back([&] { h.refresh("/r", 50ms); });
    callers.clear();  // joins
    EXPECT_EQ(h.calls("/r", 1), 1);
    h.answer("/r", true);
}

TEST(Reachability, RefreshWaitsForQuickProbesOnly) {
    Harness h;
    // The probe of /a answers while refresh waits; /b stays blocked, so
    // refresh gives up at its limit.
    std::jthread releaser([g = h.gate] {
        while (g->count("/a") == 0) std::this_thread::sleep_for(1ms);
        g->release("/a", false);
    });
    const std::string roots[] = {"/a", "/b"};
    const auto t0 = std::chrono::steady_clock::now();
    h.cache->refresh(roots, 300ms);
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 250ms);
    EXPECT_FALSE(h.cache->reachable("/a"));
    EXPECT_TRUE(h.cache->reachable("/b"));
    h.answer("/b", true);

    // A fresh answer is ready when refresh returns.
    h.clock->advance(11s);
    std::jthread again([g = h.gate] {
        while (g->count("/a") < 2) std::this_thread::sleep_for(1ms);
        g->release("/a", true);
    });
    const std::string one[] = {"/a"};
    h.cache->refresh(one, 10s);
    EXPECT_TRUE(h.cache->reachable("/a"));
}

TEST(Reachability, DefaultProbeReadsMetadata) {
    quillo_test::TempDir dir;
    auto cache = sh::Reachability::create();
    const std::string roots[] = {dir.path().string(), (dir / "gone").string()};
    cache->refresh(roots, 5s);
    EXPECT_TRUE(cache->reachable(roots[0]));
    EXPECT_FALSE(cache->reachable(roots[1]));
}

TEST(IoClass, OfErrors) {
    EXPECT_EQ(sh::IoClass::of(EACCES), sh::IoClass::PermissionDenied);
    EXPECT_EQ(sh::IoClass::of(EPERM), sh::IoClass::PermissionDenied);
    EXPECT_EQ(sh::IoClass::of(ENOENT), sh::IoClass::NotFound);
    EXPECT_EQ(sh::IoClass::of(ENOTDIR), sh::IoClass::Other);
    EXPECT_EQ(sh::IoClass::of(EIO), sh::IoClass::Other);
    EXPECT_EQ(sh::IoClass::of(std::make_error_code(std::errc::permission_denied)), sh::IoClass::PermissionDenied);
    EXPECT_EQ(sh::IoClass::of(std::error_code(ENOENT, std::system_category())), sh::IoClass::NotFound);
}

TEST(ProbeSource, UsableAndUnusableRoots) {
    quillo_test::TempDir dir;
    std::ofstream(dir / "a.jpg") << "x";
    std::ofstream(dir / "file") << "x";
    EXPECT_FALSE(sh::probe_source(dir.path(), std::nullopt));
    EXPECT_FALSE(sh::probe_source(dir.path(), dir / "a.jpg"));
    EXPECT_FALSE(sh::probe_source(dir.path(), dir / "moved.jpg"));

    const auto missing = sh::probe_source(dir / "unmounted", std::nullopt);
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->io_class, sh::IoClass::NotFound);
    EXPECT_FALSE(missing->message.empty());
    const auto not_dir = sh::probe_source(dir / "file", std::nullopt);
    ASSERT_TRUE(not_dir);
    EXPECT_EQ(not_dir->io_class, sh::IoClass::Other);
    // A sample that cannot be read for another reason (a folder) fails.
    fs::create_directory(dir / "d.jpg");
    const auto sample_dir = sh::probe_source(dir.path(), dir / "d.jpg");
    ASSERT_TRUE(sample_dir);
    EXPECT_EQ(sample_dir->io_class, sh::IoClass::Other);
}

// Permission checks need an unprivileged process: as root the test runs
// itself again as "nobody" with the fixture paths in the environment.
TEST(ProbeSource, PermissionDenied) {
    const auto check = [](const fs::path& d) {
        const auto locked_sample = sh::probe_source(d / "open", d / "open" / "locked.jpg");
        ASSERT_TRUE(locked_sample);
        EXPECT_EQ(locked_sample->io_class, sh::IoClass::PermissionDenied);
        const auto locked_root = sh::probe_source(d / "closed", std::nullopt);
        ASSERT_TRUE(locked_root);
        EXPECT_EQ(locked_root->io_class, sh::IoClass::PermissionDenied);
    };
    if (const char* base = std::getenv("QUILLO_PROBE_DENIED_DIR")) return check(base);

    quillo_test::TempDir dir;
    fs::create_directory(dir / "open");
    fs::create_directory(dir / "closed");
    std::ofstream(dir / "open" / "locked.jpg") << "x";
    const auto passable = fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec;
    fs::permissions(dir.path(), passable);
    fs::permissions(dir / "open", passable);
    fs::permissions(dir / "closed", fs::perms::none);
    fs::permissions(dir / "open" / "locked.jpg", fs::perms::none);
    const auto restore = [&] { fs::permissions(dir / "closed", fs::perms::owner_all); };
    if (::geteuid() != 0) {
        check(dir.path());
        return restore();
    }
    if (::access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "setpriv is not installed";
    const fs::path self = fs::read_symlink("/proc/self/exe");
    // The fixture and this program must be reachable for "nobody".
    for (const fs::path& start : {dir.path(), self}) {
        for (fs::path p = start.parent_path(); p.has_relative_path(); p = p.parent_path()) {
            struct ::stat st {};
            if (::stat(p.c_str(), &st) == 0 && (st.st_mode & S_IXOTH) == 0)
                GTEST_SKIP() << p << " is closed to others";
        }
    }
    const std::string cmd = fmt::format(
        "QUILLO_PROBE_DENIED_DIR='{}' /usr/bin/setpriv --reuid=65534 --regid=65534 --clear-groups "
        "'{}' --gtest_filter=ProbeSource.PermissionDenied >/dev/null 2>&1",
        dir.path().string(), self.string());
    const int status = std::system(cmd.c_str());
    restore();
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the unprivileged run failed: " << cmd;
}
