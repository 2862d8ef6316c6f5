/*
 * Checks when the program holds its two power assertions and that the process behind one of them
 * goes away in time. A counting backend covers the assertion itself and the decision table without
 * touching the system. The live tests put a fake systemd-inhibit first on PATH and follow the pid
 * it writes to a file, first through the periodic reconciler and then through a forked program
 * that is killed. Inputs reach the reconciler as shared values, so a test changes one and waits
 * for a later tick to act on it.
 */
#include "app/shell/app_nap.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/test_support.h"

namespace quillo_tauri::shell::app_nap {
namespace {

namespace fs = std::filesystem;
using quillo_core::Guarded;

// Counts the activities begun and ended.
struct Recording final : platform::PowerBackend {
    // Holding the token is the activity; destroying it is what counts as the end. It keeps a plain
    // pointer to its Recording, so the Recording must outlive it. The tests declare the shared
    // Recording before the assertion, which is therefore destroyed first.
    struct Token final : platform::ActivityToken {
        Recording* r;
        explicit Token(Recording* owner) : r(owner) {}
        ~Token() override { ++r->ended; }
    };
    std::atomic<int> begun{0}, ended{0};
    std::uint64_t last_options = 0;
    std::unique_ptr<platform::ActivityToken> begin(std::uint64_t options, std::string_view) override {
        ++begun;
        last_options = options;
        return std::make_unique<Token>(this);
    }
};

// Setting a state that already holds does nothing: false while idle begins and ends nothing, and a
// second true keeps the first activity with its first options. The counts stay at one begin and
// one end however often a call is repeated.
TEST(PowerAssertion, SetIsIdempotent) {
    auto rec = std::make_shared<Recording>();
    platform::Assertion a(rec);
    a.set(false, kKeepAwakeOptions, kKeepAwakeReason);
    EXPECT_EQ(rec->begun.load() + rec->ended.load(), 0);
    a.set(true, kKeepAwakeOptions, kKeepAwakeReason);
    a.set(true, kResponsiveOptions, "another reason");  // held: not renewed
    EXPECT_EQ(rec->begun.load(), 1);
    EXPECT_EQ(rec->last_options, kKeepAwakeOptions);
    a.set(false, kKeepAwakeOptions, kKeepAwakeReason);
    a.set(false, kKeepAwakeOptions, kKeepAwakeReason);
    EXPECT_EQ(rec->ended.load(), 1);
    EXPECT_FALSE(a.held());
}

// The rows amount to two independent rules: RESPONSIVE is held when focused or not in low power,
// KEEP_AWAKE when the setting is on and a batch is active. Row six, unfocused in low power with
// both others true, gives false and true, so neither rule leans on the other.
TEST(PowerReconcile, DecisionTable) {
    struct Case {
        bool focused, low_power, keep_awake, batch_active;
        bool responsive, awake;
    };
    const Case cases[] = {
        {true, false, false, false, true, false},  {true, true, false, true, true, false},
        {false, false, false, false, true, false}, {false, true, false, false, false, false},
        {true, false, true, true, true, true},     {false, true, true, true, false, true},
        {true, false, true, false, true, false},   {true, false, false, true, true, false},
    };
    for (const auto& c : cases) {
        auto rec = std::make_shared<Recording>();
        Assertions a(rec);
        auto keep = std::make_shared<Guarded<bool>>(c.keep_awake);
        auto low = std::make_shared<Guarded<bool>>(c.low_power);
        auto focus = std::make_shared<std::atomic<bool>>(c.focused);
        reconcile(a, {keep, low, focus, [&] { return c.batch_active; }});
        EXPECT_EQ(a.RESPONSIVE.held(), c.responsive) << c.focused << c.low_power << c.keep_awake << c.batch_active;
        EXPECT_EQ(a.KEEP_AWAKE.held(), c.awake) << c.focused << c.low_power << c.keep_awake << c.batch_active;
    }
}

// Signal 0 delivers nothing and just probes the pid. A process that has ended but has not been
// reaped still answers, so false also means that its parent has collected it.
bool alive(pid_t pid) { return ::kill(pid, 0) == 0; }

template <class F>
bool within(std::chrono::milliseconds limit, F pred) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // One last look after the deadline, so a condition met during the final sleep still counts and
    // a zero limit still tests once.
    return pred();
}

// The real backend against a fake systemd-inhibit on PATH: it logs its
// arguments and its pid, then waits like the real one.
TEST(PowerReconcileLive, InhibitorHeldWhileABatchIsActiveAndEndedAfter) {
    quillo_test::TempDir tmp;
    const fs::path fake = tmp / "systemd-inhibit";
    {
        // The block closes the script before it is run; Linux refuses to execute a file that is
        // still open for writing.
        std::ofstream f(fake);
        // The arguments are written before the pid, so once the pid can be read the argument list
        // is complete. exec replaces the shell without changing its pid, so the logged number
        // belongs to the process that stays.
        f << "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" << (tmp / "argv").string() << "'\necho $$ > '"
          << (tmp / "pid").string() << "'\nexec sleep 300\n";
    }
    ::chmod(fake.c_str(), 0755);
    // The fake's directory comes first so that it wins, while the system directories stay for the
    // sleep it runs.
    quillo_test::ScopedEnv path("PATH", (tmp.path().string() + ":/usr/bin:/bin").c_str());

    auto assertions = std::make_shared<Assertions>(std::make_shared<platform::LinuxPowerBackend>());
    auto keep = std::make_shared<Guarded<bool>>(true);
    auto low = std::make_shared<Guarded<bool>>(false);
    auto focus = std::make_shared<std::atomic<bool>>(true);
    auto active = std::make_shared<std::atomic<bool>>(true);
    auto reconciler = spawn_power_reconciler(assertions, {keep, low, focus, [active] { return active->load(); }},
                                             std::chrono::milliseconds(100));
    // The shell creates the file before echo fills it, so existence is not enough: the wait goes
    // on until a positive number can be read.
    ASSERT_TRUE(within(std::chrono::seconds(5), [&] {
        std::ifstream in(tmp / "pid");
        pid_t p = 0;
        return (in >> p) && p > 0;
    }));
    pid_t pid = 0;
    std::ifstream(tmp / "pid") >> pid;
    EXPECT_TRUE(alive(pid));
    std::ifstream argv(tmp / "argv");
    std::vector<std::string> got;
    for (std::string line; std::getline(argv, line);) got.push_back(line);
    const std::vector<std::string> want = {"--what=sleep:idle", "--mode=block", "--who=Quillo",
                                           "--why=Quillo is analyzing photos", "sleep", "infinity"};
    EXPECT_EQ(got, want);
    // Focus is true and low power is off, so this assertion is due as well, whatever the batch
    // does.
    EXPECT_TRUE(assertions->RESPONSIVE.held());

    active->store(false);  // the batch was cancelled
    // Two seconds leave room for about twenty ticks of 100 ms.
    EXPECT_TRUE(within(std::chrono::seconds(2), [&] { return !alive(pid); }));
    EXPECT_FALSE(assertions->KEEP_AWAKE.held());
}

// A crash or the final shutdown runs no destructors: the inhibitor must
// still not outlive the program, or the computer would be kept awake with
// nothing running.
TEST(PowerReconcileLive, InhibitorEndsWhenTheProgramIsKilled) {
    quillo_test::TempDir tmp;
    const fs::path fake = tmp / "systemd-inhibit";
    {
        std::ofstream f(fake);
        f << "#!/bin/sh\necho $$ > '" << (tmp / "pid").string() << "'\nexec sleep 300\n";
    }
    ::chmod(fake.c_str(), 0755);
    quillo_test::ScopedEnv path("PATH", (tmp.path().string() + ":/usr/bin:/bin").c_str());
    const pid_t program = ::fork();
    ASSERT_GE(program, 0);
    // The child takes the assertion and then sleeps in pause, so the inhibitor is running when the
    // kill comes. It must not return from here, or a second copy of the test runner would carry
    // on.
    if (program == 0) {
        platform::Assertion keep(std::make_shared<platform::LinuxPowerBackend>());
        keep.set(true, kKeepAwakeOptions, kKeepAwakeReason);
        ::pause();
        ::_exit(0);
    }
    ASSERT_TRUE(within(std::chrono::seconds(5), [&] {
        std::ifstream in(tmp / "pid");
        pid_t p = 0;
        return (in >> p) && p > 0;
    }));
    // This is the inhibitor, a grandchild of the test, so waitpid cannot follow it and the signal
    // probe is used instead.
    pid_t pid = 0;
    std::ifstream(tmp / "pid") >> pid;
    EXPECT_TRUE(alive(pid));
    ::kill(program, SIGKILL);
    // Collecting the killed program first makes sure it is really gone before the inhibitor is
    // given its three seconds.
    int status = 0;
    ::waitpid(program, &status, 0);
    EXPECT_TRUE(within(std::chrono::seconds(3), [&] { return !alive(pid); }));
}

}  // namespace
}  // namespace quillo_tauri::shell::app_nap
