// GET /models/status and GET /packs on the application's router: the status
// follows the CoreML switch and the folders, the packs follow the home folder.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/runtime/settings_mirrors.h"
#include "core/models/install.h"
#include "core/models/manifest.h"
#include "core/support/config.h"
#include "tests/app/http/test_client.h"
#include "tests/app/http/test_server.h"
#include "tests/app/wiring/state_fixture.h"
#include "tests/core/models/archive_fixture.h"

namespace {

namespace fs = std::filesystem;
namespace qm = quillo_core::models;
using nlohmann::json;
using models_test::write_file;

using ModelStatusRoute = ingest_test::StateFixture;

// Serves the fixture's state through the router, then changes files, the CoreML switch or HOME in
// this process and asks the same server again. A reply that differs shows that the route looks at
// its sources on each request and does not keep an earlier answer. ids keeps the order of the
// rows, so a comparison covers both which resources are chosen and where they stand, which the
// lookups by index rely on.
std::vector<std::string> ids(const json& status) {
    std::vector<std::string> out;
    for (const auto& r : status["resources"]) out.push_back(r["id"]);
    return out;
}

TEST_F(ModelStatusRoute, FollowsTheCoremlSwitchAndACopyInTheDataFolder) {
    // Models in a resources folder of their own, so that the data folder's
    // "models" is another place to look.
    write_file(home.path() / ".quillo-config.json",
               json{{"resources_dir", (home.path() / "resources").string()}}.dump());
    // Has to come after the config file is written and before the first path is asked for, or
    // resources_dir would not count.
    quillo_core::config::reset_for_tests();
    const fs::path models = quillo_core::config::models_cache_dir();
    ASSERT_EQ(models, home.path() / "resources/models");

    auto served = quillo_test::serve_routes(state);
    ASSERT_NE(served.port, 0);
    quillo_test::Client client(served.port);
    auto get = [&] {
        auto reply = client.request("GET", "/models/status");
        EXPECT_EQ(reply.status, 200);
        EXPECT_EQ(reply.header("content-type"), "application/json");
        return json::parse(reply.body);
    };

    json s = get();
    EXPECT_EQ(ids(s), (std::vector<std::string>{"index-rest", "gate-insect", "gate-fp", "detector-coreml-enc",
                                                "encoder-coreml"}));
    // All five rows listed above are missing, as the resources folder does not exist yet.
    EXPECT_EQ(s["missingCount"], 5);
    EXPECT_EQ(s["ready"], false);

    // Switched while the server runs: the detector and the encoder change to their ONNX rows, and
    // the other three stay.
    state.mirrors->coreml_enabled.set(false);
    write_file(quillo_core::config::resolve_data_dir() / "models/01ef96.pak", "a copy");
    s = get();
    EXPECT_EQ(ids(s), (std::vector<std::string>{"index-rest", "gate-insect", "gate-fp", "detector-onnx",
                                                "encoder-onnx"}));
    // The copy written above is the detector's file, so 5 missing become 4. It is row 3 in the
    // list, counted from 0.
    EXPECT_EQ(s["missingCount"], 4);
    EXPECT_EQ(s["resources"][3]["present"], true);
    EXPECT_FALSE(fs::exists(home.path() / "resources"));  // the status wrote nothing
}

TEST_F(ModelStatusRoute, AnOutdatedRevisionInTheModelsFolderIsAnUpdate) {
    // Without a resources folder the data folder's "models" is the models
    // folder itself: a file there is installed, not a copy elsewhere.
    const auto m = qm::ModelManifest::embedded();
    const fs::path models = quillo_core::config::models_cache_dir();
    ASSERT_EQ(models, quillo_core::config::resolve_data_dir() / "models");
    state.mirrors->coreml_enabled.set(false);
    qm::InstalledState st;
    // Every required file is put in place with its current revision, so the one lowered below is
    // the only difference. A content of "x" is enough, as the status goes by presence and recorded
    // revision.
    for (const auto& r : m.required(false, true, true)) {
        write_file(r.dest(models), "x");
        st.versions[r.id] = r.version;
    }
    st.versions["detector-onnx"] = "2";
    ASSERT_TRUE(st.save(models));

    auto served = quillo_test::serve_routes(state);
    ASSERT_NE(served.port, 0);
    quillo_test::Client client(served.port);
    auto reply = client.request("GET", "/models/status");
    ASSERT_EQ(reply.status, 200);
    const json s = json::parse(reply.body);
    // An outdated file still counts as usable: ready stays true while the update is offered. The
    // insect index, absent in the reply below, does not hold it back either.
    EXPECT_EQ(s["ready"], true);
    EXPECT_EQ(s["updateIds"], json::array({"detector-onnx"}));
    EXPECT_EQ(s["resources"][3]["need"], "outdated");
    // Keys come out in byte order.
    EXPECT_TRUE(reply.body.starts_with(R"({"downloadBytes":0,"insectIndex":{"id":"index-insect","present":false,)"))
            << reply.body;
}

using PacksRoute = ingest_test::StateFixture;

TEST_F(PacksRoute, ListsThePacksOfTheHomeFolder) {
    auto served = quillo_test::serve_routes(state);
    ASSERT_NE(served.port, 0);
    quillo_test::Client client(served.port);

    auto reply = client.request("GET", "/packs");
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.header("content-type"), "application/json");
    // A home without a packs folder gives an empty list, not an error.
    EXPECT_EQ(reply.body, R"({"globalIndexReady":false,"packs":[]})");

    write_file(home.path() / ".quillo/global.usearch", "index");
    write_file(home.path() / ".quillo/packs/birds/manifest.json",
               R"({"name": "birds", "version": "1", "animal_class": "bird", "species_count": 2})");
    reply = client.request("GET", "/packs");
    // Within a pack the keys keep the order name, version, animal_class, species_count, which is
    // not byte order, so the text is compared as it stands.
    EXPECT_EQ(reply.body,
              R"({"globalIndexReady":true,"packs":[{"name":"birds","version":"1","animal_class":"bird","species_count":2}]})");

    // Unsets HOME for the rest of the test. The server runs in this process, so its next request
    // sees the change and has to answer with an error body.
    quillo_test::ScopedEnv no_home("HOME", nullptr);
    reply = client.request("GET", "/packs");
    EXPECT_EQ(reply.status, 500);
    EXPECT_EQ(reply.body, R"({"error":"cannot determine home directory"})");
}

}  // namespace
