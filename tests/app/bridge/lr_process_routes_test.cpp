// The Lightroom Classic process routes of the running program: on this
// system no Lightroom Classic runs, so a launch answers why; the plug-in's
// open report is logged and, with photos missing, reaches the window; a
// stand-in program (QUILLO_LR_STANDIN) is started and then found running.
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/app/quillo_process.h"
#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The launch test expects both attempts to fail with this same text and builds the answer and the
// log line from it.
const std::string kReason = "Lightroom Classic is not available on this platform";

// The program started on a given home, with its token header and a client. An empty auth means it
// never got as far as listening, so a test asserts on auth before it sends anything.
struct Running {
    quillo_test::Proc proc;
    std::string auth;
    quillo_test::Client client{static_cast<std::uint16_t>(quillo_test::test_port())};

    // The token is read after the "listening on" line appears. If 120 s pass without it, auth
    // stays empty, and the caller's assertion then prints the program's log.
    Running(const fs::path& home, std::vector<std::string> env = {})
        : proc(quillo_test::start_quillo(home, "lrproc", {}, std::move(env))) {
        if (quillo_test::wait_for_text(proc.err, "listening on", std::chrono::seconds(120)))
            auth = "X-Quillo-Token: " + quillo_test::read_token(home);
    }
    // The pid is checked because kill() with 0 or a negative number signals a process group or
    // more, the test run included. Both tests declare home before this object, so the program has
    // been waited for before the directory object goes away.
    ~Running() {
        if (proc.pid > 0) {
            ::kill(proc.pid, SIGTERM);
            quillo_test::wait_exit(proc.pid);
        }
    }
    quillo_test::Reply post(const std::string& path, const std::string& body = {}) {
        return client.request("POST", path, {auth, "Content-Type: application/json"}, body);
    }
    // Reads the log again on each call, so lines written since the last call are seen.
    std::string err() const { return quillo_test::slurp(proc.err); }
};

TEST(LrProcessRoutes, WithoutLightroomClassicLaunchesFailWithTheReasonAndReportsAreLogged) {
    quillo_test::TempDir home;
    Running p(home.path());
    ASSERT_FALSE(p.auth.empty()) << p.err();

    // Every route wants the installation's token.
    for (const char* path : {"/lightroom/wake", "/lightroom/launch", "/lightroom/open-result", "/bring-to-front"})
        EXPECT_EQ(p.client.request("POST", path, {"Content-Type: application/json"}, "{}").status, 401) << path;

    // A failed launch is still answered with 200; the failure is told by "ok" and "error" in the
    // body.
    auto launch = p.post("/lightroom/launch");
    ASSERT_EQ(launch.status, 200) << launch.body;
    // Both attempts are named in the order they were tried, joined by "; ", and the same string
    // must come back in the answer and in the log.
    const std::string detail = "`open -b com.adobe.LightroomClassicCC7`: " + kReason +
                               "; `open -a Adobe Lightroom Classic`: " + kReason;
    EXPECT_EQ(json::parse(launch.body), (json{{"detail", detail}, {"error", "lr_launch_failed"}, {"ok", false}}));
    EXPECT_NE(p.err().find("[open-in-lr] lightroom/launch: Lightroom not running (probe Some(false)) \u2014 "
                           "launching without a catalog"),
              std::string::npos);
    EXPECT_NE(p.err().find("[open-in-lr] lightroom/launch: failed: " + detail), std::string::npos);

    auto wake = p.post("/lightroom/wake");
    EXPECT_EQ(wake.status, 200);
    EXPECT_EQ(json::parse(wake.body), (json{{"ok", true}}));
    EXPECT_NE(p.err().find("Lightroom plugin: the user asked to reconnect \u2014 bringing Lightroom to the front"),
              std::string::npos);

    struct Case {
        const char* what;
        std::string body;
        long status;
        std::string line;   // the log line (without its prefix)
        std::string event;  // the window line, empty when none is posted
    };
    // The second case follows one name through two quotings: the JSON text Bi\"rds is the name
    // Bi"rds, and the log line must show it quoted and escaped again. Rejected bodies have no line
    // and no event, so their status alone is checked.
    const Case cases[] = {
        {"an empty report", "{}", 200, "plug-in: 0 photo(s) found, 0 missing in the open catalog \"\"", ""},
        {"seven missing: five named, seven sent",
         R"({"found": 3, "catalog": "Bi\"rds", "missing": ["m1","m2","m3","m4","m5","m6","m7"]})", 200,
         "plug-in: 3 photo(s) found, 7 missing in the open catalog \"Bi\\\"rds\" \u2014 m1, m2, m3, m4, m5",
         R"([window] quillo://lr-open-result {"catalog":"Bi\"rds","found":3,"missing":["m1","m2","m3","m4","m5","m6","m7"]})"},
        {"a wrong type", R"({"found": "three"})", 422, "", ""},
        {"a repeated key", R"({"found": 1, "found": 2})", 422, "", ""},
    };
    for (const auto& c : cases) {
        auto r = p.post("/lightroom/open-result", c.body);
        EXPECT_EQ(r.status, c.status) << c.what << ": " << r.body;
        if (c.status == 200) {
            EXPECT_EQ(json::parse(r.body), (json{{"ok", true}})) << c.what;
        }
        if (!c.line.empty()) {
            EXPECT_TRUE(quillo_test::wait_for_text(p.proc.err, "[open-in-lr] " + c.line, std::chrono::seconds(5)))
                << c.what << "\n" << p.err();
        }
        // The window line may come after the answer, so the log is polled for up to 5 s instead of
        // being read once.
        if (!c.event.empty()) {
            EXPECT_TRUE(quillo_test::wait_for_text(p.proc.err, c.event, std::chrono::seconds(5))) << c.what;
        }
    }
    // The empty report has the catalog "" and nothing missing, so a window line starting with an
    // empty catalog could come from that case alone.
    EXPECT_EQ(p.err().find("quillo://lr-open-result {\"catalog\":\"\""), std::string::npos);

    auto front = p.post("/bring-to-front");
    EXPECT_EQ(json::parse(front.body), (json{{"ok", true}}));
    EXPECT_TRUE(quillo_test::wait_for_text(p.proc.err, "[window] quillo://bring-to-front", std::chrono::seconds(5)));
    EXPECT_TRUE(quillo_test::wait_for_text(p.proc.err, "[window] main window brought forward", std::chrono::seconds(5)));
}

// With a stand-in in Lightroom Classic's place, a launch starts it and waits
// until its process shows; the next launch finds it running.
TEST(LrProcessRoutes, ALaunchStartsTheStandInAndTheNextFindsItRunning) {
    const fs::path built = fs::path(QUILLO_BIN_DIR) / "lr_standin";
    QUILLO_NEED_FIXTURES(quillo_test::missing_fixture({built}, "build the lr_standin target"));
    quillo_test::TempDir home;
    const fs::path exe = home / "Adobe Lightroom Classic";
    fs::copy_file(built, exe);
    Running p(home.path(), {"QUILLO_LR_STANDIN=" + exe.string(), "QUILLO_LR_STANDIN_SECONDS=60"});
    ASSERT_FALSE(p.auth.empty()) << p.err();

    auto first = p.post("/lightroom/launch");
    ASSERT_EQ(first.status, 200);
    // The whole object is compared, so an "already_running" key in the first answer would fail
    // here.
    EXPECT_EQ(json::parse(first.body), (json{{"ok", true}})) << p.err();
    EXPECT_NE(p.err().find("[open-in-lr] launch: Lightroom Classic is running"), std::string::npos);
    auto second = p.post("/lightroom/launch");
    EXPECT_EQ(json::parse(second.body), (json{{"already_running", true}, {"ok", true}}));
    EXPECT_NE(p.err().find("lightroom/launch: Lightroom already running \u2014 brought forward"), std::string::npos);

    int pid = 0;
    for (int i = 0; i < 100 && pid <= 0; ++i) {
        std::ifstream in(home / "data" / "lr_standin.pid");
        in >> pid;
        if (pid <= 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_GT(pid, 0);
    ::kill(pid, SIGTERM);
}

}  // namespace
