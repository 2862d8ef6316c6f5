// The running program: quillo:// links of a second launch reach the running
// instance and become its open request, or are logged as ignored.
#include "app/quillo_process.h"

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
    EXPECT_EQ(first.stop(), 0);
}

}  // namespace
