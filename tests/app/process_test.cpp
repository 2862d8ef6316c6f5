// The quillo executable itself: started twice on one data folder, and
// stopped by a quit signal.
#include <gtest/gtest.h>

#include "quillo_process.h"
#include "tests/app/http/test_client.h"
#include "support/test_support.h"

namespace fs = std::filesystem;

namespace {

using quillo_test::Proc;
using quillo_test::slurp;
using quillo_test::test_port;
using quillo_test::wait_exit;
using quillo_test::wait_for_text;

Proc start(const fs::path& home, const std::string& name, std::vector<std::string> args = {}) {
    return quillo_test::start_quillo(home, name, std::move(args));
}

TEST(Process, SecondInstanceOnOneDataFolderExitsClearlyAndTheFirstGoesOn) {
    quillo_test::TempDir home;
    Proc first = start(home.path(), "first");
    ASSERT_TRUE(wait_for_text(first.err, "ready", std::chrono::seconds(60))) << slurp(first.err);

    Proc second = start(home.path(), "second");
    EXPECT_EQ(wait_exit(second.pid), 1);
    EXPECT_NE(slurp(second.err).find("already running with the data folder"), std::string::npos)
        << slurp(second.err);

    // The first is unharmed: still running, and it shuts down cleanly.
    EXPECT_EQ(kill(first.pid, 0), 0);
    kill(first.pid, SIGTERM);
    EXPECT_EQ(wait_exit(first.pid), 0);
    std::string log = slurp(first.err);
    EXPECT_NE(log.find("shutdown: sortie immédiate"), std::string::npos) << log;

    // The database it leaves behind opens again.
    Proc third = start(home.path(), "third");
    ASSERT_TRUE(wait_for_text(third.err, "ready", std::chrono::seconds(60))) << slurp(third.err);
    kill(third.pid, SIGTERM);
    EXPECT_EQ(wait_exit(third.pid), 0);
}

TEST(Process, ServesSettingsAndHeartbeatWithTheLocalToken) {
    quillo_test::TempDir home;
    Proc p = start(home.path(), "serve");
    ASSERT_TRUE(wait_for_text(p.err, "listening on", std::chrono::seconds(60))) << slurp(p.err);
    std::string token = quillo_test::read_token(home.path());
    ASSERT_GE(token.size(), 32u);
    EXPECT_EQ(fs::status(home.path() / ".local/share/quillo/local-api-token").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);

    quillo_test::Client c(static_cast<std::uint16_t>(test_port()));
    const std::string auth = "X-Quillo-Token: " + token;
    EXPECT_EQ(c.get("/heartbeat").status, 401);
    auto hb = c.get("/heartbeat", {auth});
    EXPECT_EQ(hb.status, 200);
    EXPECT_NE(hb.body.find("\"status\":\"ok\""), std::string::npos) << hb.body;

    // Out-of-range values are clamped before they are stored and mirrored.
    auto post = c.request("POST", "/settings", {auth, "Content-Type: application/json"},
                          R"({"thumbnail_size": 5000, "rtdetr_min_confidence": -1})");
    EXPECT_EQ(post.status, 200) << post.body;
    auto got = c.get("/settings", {auth});
    EXPECT_NE(got.body.find("\"thumbnail_size\":1600"), std::string::npos) << got.body;
    EXPECT_NE(got.body.find("\"rtdetr_min_confidence\":0"), std::string::npos) << got.body;

    // The family interests keep the known names only, in their canonical order.
    ASSERT_EQ(c.request("POST", "/settings", {auth, "Content-Type: application/json"},
                        R"({"interest_families": ["insect", "BIRD", 3, "bird"]})")
                  .status,
              200);
    got = c.get("/settings", {auth});
    EXPECT_NE(got.body.find(R"("interest_families":["bird","insect"])"), std::string::npos) << got.body;

    kill(p.pid, SIGTERM);
    EXPECT_EQ(wait_exit(p.pid), 0);
}

TEST(Process, PhotosLaunchModesRunWithoutStartingTheApplication) {
    quillo_test::TempDir home;
    // The helper child ends with 0 at the end of its input (here at once);
    // the probe prints its line and ends with 0. Neither opens the library.
    const std::string exe = std::string(QUILLO_BIN_DIR) + "/quillo";
    for (const char* mode : {"--photokit-helper", "--photokit-probe"}) {
        auto out = quillo_test::command_output(
            {"sh", "-c", "HOME=\"$1\" QUILLO_DATA_DIR=\"$1/data\" exec \"$0\" \"$2\" < /dev/null", exe,
             home.path().string(), mode});
        EXPECT_TRUE(out) << mode << " did not exit with 0";
        EXPECT_FALSE(fs::exists(home.path() / "data")) << mode;
    }
}

}  // namespace
