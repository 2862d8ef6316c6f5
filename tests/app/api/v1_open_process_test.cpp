// The running program: quillo:// links of a second launch reach the running
// instance and become its open request, or are logged as ignored.
#include "app/quillo_process.h"

#include <signal.h>

#include <chrono>
#include <thread>

#include <nlohmann/json.hpp>

#include "support/test_support.h"

namespace {

using nlohmann::json;

std::string slurp_file(const std::filesystem::path& p) { return quillo_test::slurp(p); }

TEST(QuilloLinkProcess, ASecondLaunchOpensPhotosInTheRunningProgram) {
    quillo_test::TempDir home;
    quillo_test::Program first(home.path(), "first");
    ASSERT_TRUE(first.up) << slurp_file(first.proc.err);

    for (const char* url : {"quillo://home/x", "quillo://background", "quillo://open?ids=a,b&focus=b"}) {
        auto second = quillo_test::start_quillo(home.path(), "second", {url});
        EXPECT_EQ(quillo_test::wait_exit(second.pid), 0) << url << ": " << slurp_file(second.err);
    }
    ASSERT_TRUE(quillo_test::wait_for_text(first.proc.err, "deep link ignored: quillo://home/x", std::chrono::seconds(30)))
        << slurp_file(first.proc.err);

    // The interface claims what the link asked for.
    auto client = first.client();
    json pending;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
        auto r = client.request("POST", "/open-in-quillo/claim", {first.auth}, "");
        ASSERT_EQ(r.status, 200) << r.body;
        pending = json::parse(r.body)["pending"];
        if (!pending.is_null()) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(pending, (json{{"focus", "b"}, {"lrIds", {"a", "b"}}, {"origin", "vantor"}}));
    // A background link is a link of the program's own: not ignored.
    EXPECT_EQ(slurp_file(first.proc.err).find("deep link ignored: quillo://background"), std::string::npos);
    // A launch without links shows its window; links handed over later do
    // not hide it.
    const std::string log = slurp_file(first.proc.err);
    EXPECT_NE(log.find("[window] main window shown"), std::string::npos) << log;
    EXPECT_EQ(log.find("[window] main window hidden"), std::string::npos) << log;
    EXPECT_EQ(first.stop(), 0);
}

TEST(QuilloLinkProcess, ABackgroundLaunchKeepsTheWindowHiddenUntilAskedForward) {
    quillo_test::TempDir home;
    auto first = quillo_test::start_quillo(home.path(), "first", {"quillo://background"});
    ASSERT_TRUE(quillo_test::wait_for_text(first.err, "listening on", std::chrono::seconds(120)))
        << slurp_file(first.err);
    std::string log = slurp_file(first.err);
    EXPECT_NE(log.find("[window] main window hidden"), std::string::npos) << log;
    EXPECT_EQ(log.find("[window] main window shown"), std::string::npos) << log;
    EXPECT_EQ(log.find("deep link ignored"), std::string::npos) << log;

    // A home link handed over by a second launch brings the window forward.
    auto second = quillo_test::start_quillo(home.path(), "second", {"quillo://home"});
    EXPECT_EQ(quillo_test::wait_exit(second.pid), 0) << slurp_file(second.err);
    EXPECT_TRUE(quillo_test::wait_for_text(first.err, "[window] main window brought forward", std::chrono::seconds(30)))
        << slurp_file(first.err);
    EXPECT_TRUE(quillo_test::wait_for_text(first.err, "[window] quillo://open-home", std::chrono::seconds(30)))
        << slurp_file(first.err);
    ::kill(first.pid, SIGTERM);
    EXPECT_EQ(quillo_test::wait_exit(first.pid), 0) << slurp_file(first.err);

    // A path after "background" is no link: that launch shows its window.
    auto third = quillo_test::start_quillo(home.path(), "third", {"quillo://background/x"});
    ASSERT_TRUE(quillo_test::wait_for_text(third.err, "listening on", std::chrono::seconds(120)))
        << slurp_file(third.err);
    EXPECT_TRUE(quillo_test::wait_for_text(third.err, "deep link ignored: quillo://background/x",
                                           std::chrono::seconds(30)))
        << slurp_file(third.err);
    log = slurp_file(third.err);
    EXPECT_NE(log.find("[window] main window shown"), std::string::npos) << log;
    ::kill(third.pid, SIGTERM);
    EXPECT_EQ(quillo_test::wait_exit(third.pid), 0) << slurp_file(third.err);
}

}  // namespace
