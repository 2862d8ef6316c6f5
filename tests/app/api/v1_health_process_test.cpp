// The running program: its /v1 health report carries one version-4
// installation id across restarts, and its photo routes answer over an
// empty library.
#include "app/quillo_process.h"

#include <nlohmann/json.hpp>

#include "support/test_support.h"

namespace {

using nlohmann::json;

TEST(V1HealthProcess, TheInstallationIdSurvivesARestart) {
    QUILLO_NEED_FIXTURES(quillo_test::command_output({"python3", "-c", "pass"})
                             ? std::nullopt
                             : std::optional<std::string>("missing python3: run scripts/bootstrap"));
    quillo_test::TempDir home;
    std::string id;
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run);
        quillo_test::Program program(home.path(), fmt::format("run{}", run));
        ASSERT_TRUE(program.up) << quillo_test::slurp(program.proc.err);
        auto client = program.client();
        const auto health = client.request("GET", "/v1/health", {program.auth});
        ASSERT_EQ(health.status, 200) << health.body;
        const json h = json::parse(health.body);
        EXPECT_EQ(h["platform"], "linux");
        const std::string now = h["installId"];
        if (run == 0) {
            // Python's own reader of UUIDs is the judge of the form.
            const auto version = quillo_test::command_output(
                {"python3", "-c", "import sys, uuid; u = uuid.UUID(sys.argv[1]); "
                                  "print(u.version, u.variant == uuid.RFC_4122, str(u) == sys.argv[1])",
                 now});
            ASSERT_TRUE(version);
            EXPECT_EQ(*version, "4 True True\n") << now;
            id = now;
        } else {
            EXPECT_EQ(now, id);
        }
        // The photo routes of an empty library.
        EXPECT_EQ(client.request("GET", "/v1/photos/nothing", {program.auth}).status, 404);
        const auto page = client.request("GET", "/v1/photos?catalog=None", {program.auth});
        EXPECT_EQ(json::parse(page.body), (json{{"nextCursor", nullptr}, {"photos", json::array()}})) << page.body;
        const auto url = client.request("GET", "/vantor/reveal-url/nothing", {program.auth});
        EXPECT_EQ(json::parse(url.body), (json{{"url", nullptr}})) << url.body;
        EXPECT_EQ(program.stop(), 0);
    }
}

}  // namespace
