// The running program: deep links of a second launch and the album probe.
#include "app/quillo_process.h"

#include <nlohmann/json.hpp>

#include "core/support/atomic_file.h"
#include "support/test_support.h"

namespace {

std::string slurp_file(const std::filesystem::path& p) { return quillo_core::read_file(p).value_or(""); }

}  // namespace

TEST(CloudProcess, SecondLaunchLinksAndAlbumProbe) {
    quillo_test::TempDir home;
    quillo_test::Program first(home.path(), "first");
    ASSERT_TRUE(first.up) << slurp_file(first.proc.err);

    // A second launch hands its link to the running program and ends at once.
    auto second = quillo_test::start_quillo(home.path(), "second",
                                            {"adobe+0123://adobeid/x?code=c0de-secret&state=s"});
    EXPECT_EQ(quillo_test::wait_exit(second.pid), 0) << slurp_file(second.err);
    ASSERT_TRUE(quillo_test::wait_for_text(first.proc.err, "deep link ignored: adobe+0123://adobeid/x?code=",
                                           std::chrono::seconds(30)))
        << slurp_file(first.proc.err);
    // The code of a link is never written out.
    EXPECT_EQ(slurp_file(first.proc.err).find("c0de-secret"), std::string::npos);
    EXPECT_EQ(slurp_file(home.path() / ".local/state/quillo/quillo.log").find("c0de-secret"), std::string::npos);

    auto client = first.client();
    const auto settings_before = client.get("/settings", {first.auth});
    ASSERT_EQ(settings_before.status, 200);
    for (const char* body : {"{}", R"({"lr_id":"lc:1"})", R"({"lr_id":"lc:1","other":[1]})"}) {
        auto r = client.request("POST", "/debug/lrcloud/album-probe", {first.auth, "Content-Type: application/json"},
                                body);
        EXPECT_EQ(r.status, 200) << body;
        EXPECT_EQ(nlohmann::json::parse(r.body), (nlohmann::json{{"error", "debug_only"}, {"ok", false}})) << body;
    }
    auto not_json = client.request("POST", "/debug/lrcloud/album-probe", {first.auth, "Content-Type: application/json"},
                                   "{nope");
    EXPECT_EQ(not_json.status, 400);
    EXPECT_EQ(not_json.body.find("debug_only"), std::string::npos);
    EXPECT_TRUE(not_json.body.starts_with("Failed to parse the request body as JSON")) << not_json.body;
    auto wrong_type = client.request("POST", "/debug/lrcloud/album-probe",
                                     {first.auth, "Content-Type: application/json"}, R"({"lr_id":5})");
    EXPECT_EQ(wrong_type.status, 422);
    EXPECT_EQ(client.get("/settings", {first.auth}).body, settings_before.body);
}

// With no program running, a launch with a link starts the program and
// offers the link once it is up.
TEST(CloudProcess, FirstLaunchWithALinkOffersItOnceUp) {
    quillo_test::TempDir home;
    auto proc = quillo_test::start_quillo(home.path(), "linked", {"adobe+0123://adobeid/x?code=zz-secret&state=s"});
    ASSERT_TRUE(quillo_test::wait_for_text(proc.err, "deep link ignored: adobe+0123://adobeid/x?code=…&state=s",
                                           std::chrono::seconds(120)))
        << slurp_file(proc.err);
    EXPECT_EQ(slurp_file(proc.err).find("zz-secret"), std::string::npos);
    // It goes on running, listening for further links.
    EXPECT_TRUE(std::filesystem::exists(home.path() / ".local/share/quillo/incoming-urls.sock"));
    kill(proc.pid, SIGTERM);
    EXPECT_EQ(quillo_test::wait_exit(proc.pid), 0);
}
