// The download routes over HTTP: POST /models/download answers at once and
// runs in the background, GET /models/progress shows the record in its
// field order, and an install that cannot start answers through its
// deferred reply.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/models/model_downloads.h"
#include "support/eventually.h"
#include "tests/app/classify/classify_support.h"
#include "tests/app/http/test_client.h"
#include "tests/app/http/test_server.h"

namespace {

using namespace quillo_tauri::server;
using nlohmann::json;

struct DownloadRoutes : ::testing::Test, quillo_test::StateFixture {};

TEST_F(DownloadRoutes, ABulkRequestAnswersAtOnceAndItsOutcomeShowsInTheProgress) {
    state.downloads->base.reset();
    state.downloads->models_dir = tmp / "models";
    auto served = quillo_test::serve_routes(state);
    ASSERT_NE(served.port, 0);
    quillo_test::Client client(served.port);

    auto before = client.get("/models/progress");
    ASSERT_EQ(before.status, 200);
    EXPECT_EQ(before.body,
              R"({"active":false,"overallReceived":0,"overallTotal":0,"files":[],"done":false,"error":null})");

    auto r = client.request("POST", "/models/download?force=1&insects=no");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(json::parse(r.body), json({{"force", true}, {"insects", false}, {"started", true}}));

    json progress;
    EXPECT_TRUE(quillo_test::eventually([&] {
        progress = json::parse(client.get("/models/progress").body);
        return progress["error"].is_string();
    }));
    EXPECT_EQ(progress["error"], "http client: no model download address configured");
    EXPECT_EQ(progress["active"], false);
    EXPECT_EQ(progress["files"].size(), 5u);
}

TEST_F(DownloadRoutes, InstallRoutesAnswerWhenTheyAreOver) {
    auto served = quillo_test::serve_routes(state);
    ASSERT_NE(served.port, 0);
    quillo_test::Client client(served.port);
    // No classifier loaded: both installs refuse without downloading.
    for (const char* path : {"/models/insect-index", "/models/breed"}) {
        auto r = client.request("POST", path);
        EXPECT_EQ(r.status, 409) << path;
        EXPECT_EQ(json::parse(r.body), json({{"error", "bioclip_not_loaded"}})) << path;
    }
    auto labels = client.get("/models/breed/labels");
    ASSERT_EQ(labels.status, 200);
    EXPECT_EQ(json::parse(labels.body)["labels"].size(), 346u);
}

}  // namespace
