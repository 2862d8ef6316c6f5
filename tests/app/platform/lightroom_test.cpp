// The Lightroom Classic controller of a system where it cannot run: every
// request answers the failure its caller acts on, with the reason. The
// launcher's attempts, waits and log lines over a scripted process, and the
// stand-in process found through /proc.
#include "app/platform/lightroom.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "app/lightroom/registry.h"
#include "core/support/applog.h"
#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using quillo_tauri::platform::UnavailableLightroom;
namespace lr = quillo_tauri::platform;
using lr::AttemptOutcome;
using lr::LaunchAttempt;
using lr::LrProbe;

const std::string kReason = "Lightroom Classic is not available on this platform";

TEST(UnavailableLightroom, EveryRequestAnswersTheFailureWithTheReason) {
    quillo_test::IsolatedHome home;
    quillo_test::TempDir tmp;
    const std::string cat = (tmp / "Birds.lrcat").string();
    std::ofstream(cat) << "x";
    UnavailableLightroom lr;

    EXPECT_EQ(lr.launch_lightroom(std::nullopt), kReason);
    EXPECT_EQ(lr.launch_lightroom(cat), kReason);
}

// The durable log's "[open-in-lr] " lines, without the prefix, in order.
std::vector<std::string> open_in_lr_lines() {
    std::ifstream in(*quillo_core::applog::log_path());
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) {
        const auto at = line.find("[open-in-lr] ");
        if (at != std::string::npos) out.push_back(line.substr(at + 13));
    }
    return out;
}

AttemptOutcome could_not_start(std::string e) { return {std::move(e), std::nullopt, {}}; }
AttemptOutcome exited(std::optional<int> code, std::string err = {}) { return {std::nullopt, code, std::move(err)}; }

const std::string kB = "open -b com.adobe.LightroomClassicCC7";
const std::string kA = "open -a Adobe Lightroom Classic";

TEST(LaunchLightroom, AttemptsInOrderWithTheirLogLinesAndTheJoinedError) {
    struct Case {
        const char* what;
        std::optional<std::string> catalog;
        std::vector<AttemptOutcome> script;
        std::optional<std::string> error;
        std::vector<std::string> log;
        std::size_t attempts;
    };
    const std::string cat = "/Volumes/Photos/My \"Birds\".lrcat";
    const Case cases[] = {
        {"-b fails, -a starts it",
         std::nullopt,
         {exited(1, "  LSOpenURLs failed\n"), exited(0)},
         std::nullopt,
         {"launch: Lightroom Classic, catalog None", "launch: `" + kB + "` \u2192 exit Some(1), stderr: LSOpenURLs failed",
          "launch: `" + kA + "` \u2192 exit Some(0)", "launch: Lightroom Classic is running"},
         2},
        {"both exit with an error",
         std::nullopt,
         {exited(1, "no such app\n"), exited(std::nullopt, " \n")},
         "`" + kB + "` exit Some(1): no such app; `" + kA + "` exit None: (no stderr)",
         {"launch: Lightroom Classic, catalog None", "launch: `" + kB + "` \u2192 exit Some(1), stderr: no such app",
          "launch: `" + kA + "` \u2192 exit None"},
         2},
        {"neither can start, with a catalog appended",
         cat,
         {could_not_start("No such file or directory")},
         "`" + kB + " " + cat + "`: No such file or directory; `" + kA + " " + cat + "`: No such file or directory",
         {"launch: Lightroom Classic, catalog Some(\"/Volumes/Photos/My \\\"Birds\\\".lrcat\")",
          "launch: `" + kB + " " + cat + "` could not run: No such file or directory",
          "launch: `" + kA + " " + cat + "` could not run: No such file or directory"},
         2},
        {"stderr that is not UTF-8 is read with replacements",
         std::nullopt,
         {exited(3, "bad \xff byte"), exited(3, "bad \xff byte")},
         "`" + kB + "` exit Some(3): bad \ufffd byte; `" + kA + "` exit Some(3): bad \ufffd byte",
         {"launch: Lightroom Classic, catalog None", "launch: `" + kB + "` \u2192 exit Some(3), stderr: bad \ufffd byte",
          "launch: `" + kA + "` \u2192 exit Some(3), stderr: bad \ufffd byte"},
         2},
        {"-b starts it: -a is never tried",
         std::nullopt,
         {exited(0)},
         std::nullopt,
         {"launch: Lightroom Classic, catalog None", "launch: `" + kB + "` \u2192 exit Some(0)",
          "launch: Lightroom Classic is running"},
         1},
    };
    for (const auto& c : cases) {
        quillo_test::IsolatedHome home;
        lr::ScriptedLightroom p;
        p.script_attempts(c.script);
        p.run_after_successful_attempt(true);
        EXPECT_EQ(lr::launch_lightroom(p, c.catalog), c.error) << c.what;
        EXPECT_EQ(open_in_lr_lines(), c.log) << c.what;
        const auto made = p.attempts();
        ASSERT_EQ(made.size(), c.attempts) << c.what;
        EXPECT_EQ(made[0], (lr::ScriptedLightroom::Attempt{LaunchAttempt::bundle_id, c.catalog})) << c.what;
        if (made.size() > 1) {
            EXPECT_EQ(made[1], (lr::ScriptedLightroom::Attempt{LaunchAttempt::app_name, c.catalog})) << c.what;
        }
    }
}

// The process shows up a few probes after the launch: the launcher waits
// for it, probing every 250 ms; an unknown probe counts as not running.
TEST(LaunchLightroom, WaitsForTheProcessAndGivesUpAfterEightSeconds) {
    quillo_test::IsolatedHome home;
    {
        lr::ScriptedLightroom p;
        p.script_probes({LrProbe::not_running, LrProbe::unknown, LrProbe::not_running, LrProbe::running});
        const auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(lr::launch_lightroom(p, std::nullopt), std::nullopt);
        EXPECT_EQ(p.probes(), 4u);
        EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(750));
    }
    lr::ScriptedLightroom p;  // accepted, but nothing ever appears
    const auto t0 = std::chrono::steady_clock::now();
    const std::string e = "the launch was accepted but no Lightroom Classic process appeared within 8 s";
    EXPECT_EQ(lr::launch_lightroom(p, std::nullopt), e);
    const auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_GE(took, std::chrono::seconds(8));
    EXPECT_LT(took, std::chrono::seconds(10));
    // About one probe every 250 ms over 8 s.
    EXPECT_GE(p.probes(), 28u);
    EXPECT_LE(p.probes(), 34u);
    EXPECT_EQ(open_in_lr_lines().back(), "launch: " + e);
}

TEST(LaunchLightroom, ProbeAnswersMapToTheYesNoChecks) {
    for (auto [probe, yes] : {std::pair{LrProbe::running, true}, {LrProbe::not_running, false}, {LrProbe::unknown, false}}) {
        lr::ScriptedLightroom p;
        p.script_probes({probe});
        EXPECT_EQ(lr::lr_process_probe(p), probe);
        EXPECT_EQ(lr::lr_process_running(p), yes);
        EXPECT_EQ(lr::lr_running(p), yes);
    }
}

// The activation only brings a running, hidden Lightroom Classic forward:
// it never starts one and leaves a frontmost one alone.
TEST(ActivateLightroom, BringsForwardOnlyARunningApplicationThatIsNotFrontmost) {
    quillo_test::IsolatedHome home;
    struct Case {
        const char* what;
        LrProbe probe;
        bool frontmost;
        std::size_t attempts;
    };
    const Case cases[] = {
        {"running behind another window", LrProbe::running, false, 1},
        {"running and frontmost", LrProbe::running, true, 0},
        {"not running", LrProbe::not_running, false, 0},
        {"probe unknown", LrProbe::unknown, false, 0},
    };
    for (const auto& c : cases) {
        auto p = std::make_shared<lr::ScriptedLightroom>();
        p->script_probes({c.probe});
        p->script_frontmost(c.frontmost);
        ASSERT_TRUE(lr::activate_lightroom(p)) << c.what;
        // The thread runs on its own: wait until it has looked at the window.
        ASSERT_TRUE(p->wait_for_frontmost_checks(1, std::chrono::seconds(5))) << c.what;
        if (c.attempts) {
            ASSERT_TRUE(p->wait_for_attempts(c.attempts, std::chrono::seconds(5))) << c.what;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_EQ(p->attempts().size(), c.attempts) << c.what;
        for (const auto& a : p->attempts()) EXPECT_EQ(a.catalog, std::nullopt) << c.what;
    }
    // A failed bring-forward is logged.
    auto p = std::make_shared<lr::ScriptedLightroom>();
    p->script_probes({LrProbe::running});
    p->script_attempts({exited(1, "refused")});
    lr::activation_pass(*p);
    EXPECT_EQ(open_in_lr_lines().back(), "activate: could not bring Lightroom forward: `" + kB +
                                             "` exit Some(1): refused; `" + kA + "` exit Some(1): refused");
}

TEST(UnavailableLightroom, AsAProcessNothingRunsAndNoAttemptCanStart) {
    quillo_test::IsolatedHome home;
    UnavailableLightroom p;
    EXPECT_EQ(lr::lr_process_probe(p), LrProbe::not_running);
    EXPECT_FALSE(p.is_frontmost());
    EXPECT_EQ(p.start_detached(), kReason);
    EXPECT_EQ(lr::launch_lightroom(p, std::nullopt), "`" + kB + "`: " + kReason + "; `" + kA + "`: " + kReason);
}

// The stand-in program as Lightroom Classic: found through /proc by its
// exact executable (a longer name holding it does not count), started on
// an absolute catalog, and a running one handed a new catalog.
TEST(StandInLightroom, FoundByItsExactExecutableAndHandedCatalogs) {
    const fs::path built = fs::path(QUILLO_BIN_DIR) / "lr_standin";
    QUILLO_NEED_FIXTURES(quillo_test::missing_fixture({built}, "build the lr_standin target"));
    quillo_test::IsolatedHome home;
    quillo_test::TempDir tmp;
    const fs::path exe = tmp / "lr_standin";
    const fs::path longer = tmp / "lr_standin_helper";
    fs::copy_file(built, exe);
    fs::copy_file(built, longer);
    quillo_test::ScopedEnv life("QUILLO_LR_STANDIN_SECONDS", "30");
    // The stand-in writes its pid once it has started.
    auto pid_in = [](const fs::path& dir) {
        int pid = 0;
        for (int i = 0; i < 100 && pid <= 0; ++i) {
            std::ifstream in(dir / "lr_standin.pid");
            in >> pid;
            if (pid <= 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return pid;
    };
    auto eventually = [](const std::function<bool()>& f) {
        for (int i = 0; i < 100 && !f(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return f();
    };

    lr::StandInLightroom other(longer, tmp / "other");
    ASSERT_EQ(other.start_detached(), std::nullopt);
    ASSERT_TRUE(eventually([&] { return other.probe() == LrProbe::running; }));
    lr::StandInLightroom p(exe, tmp / "work");
    EXPECT_EQ(p.probe(), LrProbe::not_running);

    const fs::path cwd = fs::current_path();
    fs::current_path(tmp.path());
    const auto first = p.run_attempt(LaunchAttempt::bundle_id, std::string("Birds.lrcat"));
    fs::current_path(cwd);
    EXPECT_EQ(first.start_error, std::nullopt);
    EXPECT_EQ(first.exit_code, 0);
    ASSERT_TRUE(eventually([&] { return p.probe() == LrProbe::running; }));
    const int pid = pid_in(tmp / "work");
    ASSERT_GT(pid, 0);
    std::ifstream cmd("/proc/" + std::to_string(pid) + "/cmdline");
    std::string cmdline((std::istreambuf_iterator<char>(cmd)), {});
    EXPECT_EQ(cmdline, exe.string() + '\0' + (tmp / "Birds.lrcat").string() + '\0');

    // Running: the next attempt hands over the catalog instead of starting a second one.
    EXPECT_EQ(lr::launch_lightroom(p, (tmp / "Mammals.lrcat").string()), std::nullopt);
    EXPECT_TRUE(eventually([&] { return !fs::exists(p.request_file()); }));
    EXPECT_EQ(pid_in(tmp / "work"), pid);

    ::kill(pid, SIGTERM);
    ::kill(pid_in(tmp / "other"), SIGTERM);
    EXPECT_TRUE(eventually([&] { return p.probe() == LrProbe::not_running; }));
}

// The output of a shell command, as the peer tools print it.
std::string shell_output(const std::string& command) {
    std::string out;
    if (FILE* f = ::popen(command.c_str(), "r")) {
        char buf[256];
        while (std::fgets(buf, sizeof buf, f)) out += buf;
        ::pclose(f);
    }
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return out;
}

// The memory figures of this system: the machine's memory as getconf
// reports it, and a process's resident memory from the "VmRSS:" line of
// its status file, in kibibytes as proc(5) writes it.
TEST(LightroomMemory, MachineMemoryAndResidentSizeReadAsTheSystemReportsThem) {
    const std::string pages = shell_output("getconf _PHYS_PAGES"), size = shell_output("getconf PAGESIZE");
    ASSERT_FALSE(pages.empty());
    EXPECT_EQ(lr::system_physical_ram_bytes(), std::stoull(pages) * std::stoull(size));
    UnavailableLightroom none;
    EXPECT_EQ(none.physical_ram_bytes(), lr::system_physical_ram_bytes());
    EXPECT_EQ(none.rss_bytes(), std::nullopt);

    struct Case {
        const char* text;
        std::optional<std::uint64_t> bytes;
    };
    const Case cases[] = {
        {"Name:\tx\nVmPeak:\t  9000 kB\nVmRSS:\t    1536 kB\nRssAnon:\t 12 kB\n", 1536ull * 1024},
        {"VmRSS:\t0 kB", 0},
        {"Name:\tx\nVmSize:\t  9000 kB\n", std::nullopt},   // a kernel thread has no VmRSS
        {"VmRSS:\t   kB\n", std::nullopt},
        {"VmRSS:\t12 MB\n", std::nullopt},
        {"VmRSS:\t99999999999999999999 kB\n", std::nullopt},
        {"XVmRSS:\t12 kB\n", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(lr::vm_rss_bytes_in(c.text), c.bytes) << c.text;
    EXPECT_EQ(lr::proc_rss_bytes(0), std::nullopt);
}

// A scripted application's quit: refused, at once, or after some probes;
// its memory figures as scripted, none once it has quit.
TEST(ScriptedLightroom, QuitsRefusedImmediateOrSlowAndScriptedMemory) {
    {
        lr::ScriptedLightroom p;
        p.script_probes({LrProbe::running});
        p.quit();
        EXPECT_EQ(p.probe(), LrProbe::running);
        EXPECT_EQ(p.quits(), 1u);
    }
    {
        lr::ScriptedLightroom p;
        p.script_probes({LrProbe::running});
        p.script_rss(9ull << 30);
        p.script_ram(16ull << 30);
        EXPECT_EQ(p.rss_bytes(), 9ull << 30);
        EXPECT_EQ(p.physical_ram_bytes(), 16ull << 30);
        p.script_quit_after_probes(2);
        EXPECT_EQ(p.probe(), LrProbe::running);  // not asked yet
        p.quit();
        EXPECT_EQ(p.probe(), LrProbe::running);
        EXPECT_EQ(p.probe(), LrProbe::running);
        EXPECT_EQ(p.probe(), LrProbe::not_running);
        EXPECT_EQ(p.probe(), LrProbe::not_running);
        EXPECT_EQ(p.rss_bytes(), std::nullopt);
    }
}

// The stand-in's resident memory is what ps reports for it; once it ended
// there is none.
TEST(StandInLightroom, ResidentMemoryMatchesPsAndQuitEndsIt) {
    const fs::path built = fs::path(QUILLO_BIN_DIR) / "lr_standin";
    QUILLO_NEED_FIXTURES(quillo_test::missing_fixture({built}, "build the lr_standin target"));
    quillo_test::IsolatedHome home;
    quillo_test::TempDir tmp;
    const fs::path exe = tmp / "lr_standin";
    fs::copy_file(built, exe);
    quillo_test::ScopedEnv life("QUILLO_LR_STANDIN_SECONDS", "30");
    lr::StandInLightroom p(exe, tmp / "work");
    EXPECT_EQ(p.rss_bytes(), std::nullopt);
    // Started from a thread that blocks the quit signals, as the program's
    // threads do: the quit below must still end it.
    sigset_t quit_signals, before;
    sigemptyset(&quit_signals);
    sigaddset(&quit_signals, SIGTERM);
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &quit_signals, &before), 0);
    const auto started = p.start_detached();
    ASSERT_EQ(pthread_sigmask(SIG_SETMASK, &before, nullptr), 0);
    ASSERT_EQ(started, std::nullopt);
    int pid = 0;
    for (int i = 0; i < 100 && pid <= 0; ++i) {
        std::ifstream in(tmp / "work" / "lr_standin.pid");
        in >> pid;
        if (pid <= 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_GT(pid, 0);
    // Right after it wrote its id the stand-in may still be settling in, its
    // memory growing between two readings: ours is read before and after
    // ps's until both of ours agree, an idle process. Then both read the
    // same counters, a few pages apart at most.
    double before_kib = 0, after_kib = 0, ps_kib = 0;
    for (int i = 0; i < 100; ++i) {
        const auto first = p.rss_bytes();
        const std::string ps = shell_output("ps -o rss= -p " + std::to_string(pid));
        const auto second = p.rss_bytes();
        ASSERT_TRUE(first.has_value() && second.has_value());
        ASSERT_FALSE(ps.empty());
        before_kib = static_cast<double>(*first) / 1024.0;
        after_kib = static_cast<double>(*second) / 1024.0;
        ps_kib = std::stod(ps);
        if (*first == *second) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(before_kib, after_kib) << "the stand-in never stood still";
    EXPECT_NEAR(after_kib, ps_kib, 64.0);
    EXPECT_EQ(p.physical_ram_bytes(), lr::system_physical_ram_bytes());
    p.quit();
    bool gone = false;
    for (int i = 0; i < 100 && !gone; ++i) {
        gone = p.probe() == LrProbe::not_running;
        if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(gone);
    EXPECT_EQ(p.rss_bytes(), std::nullopt);
}

}  // namespace
