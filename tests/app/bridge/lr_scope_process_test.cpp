// The running program and the stand-in plug-in: a catalog whose smart
// collection cannot be resolved makes the tree ask the connected plug-in
// for its collections; the plug-in's upload makes the collection
// resolvable, and its photo ids then page out under the armed token.
#include <chrono>
#include <filesystem>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/app/bridge/fake_plugin.h"
#include "tests/app/quillo_process.h"
#include "tests/core/lightroom/lrcat_tables.h"
#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Fake = quillo_test::FakePlugin;

// Smart collection 7 inside set 3; photos p01-p04 in folder a/.
constexpr const char* kCatalog = R"(
INSERT INTO AgLibraryRootFolder VALUES (1, 'Disk', '/D/');
INSERT INTO AgLibraryFolder VALUES (1, 1, 'a/');
INSERT INTO AgLibraryCollection VALUES (3, 'Set', NULL, 'com.adobe.ag.library.group', 0),
  (7, 'Smart', 3, 'com.adobe.ag.library.smart_collection', 0);
INSERT INTO AgLibraryFile VALUES (1, 1), (2, 1), (3, 1), (4, 1);
INSERT INTO Adobe_images VALUES (1, 'p01', 1, NULL), (2, 'p02', 2, NULL), (3, 'p03', 3, NULL), (4, 'p04', 4, NULL);
)";

TEST(LrScopeProcess, TheConnectedPlugInUploadsItsCollectionsWhenTheTreeNeedsThem) {
    quillo_test::IsolatedHome isolated;
    quillo_test::TempDir home;
    const fs::path catalog = home / "My Birds.lrcat";
    quillo_test::lrcat::write_tree_catalog(catalog, kCatalog);
    quillo_test::Program p(home.path(), "scope");
    ASSERT_TRUE(p.up) << quillo_test::slurp(p.proc.err);
    auto client = p.client();
    const std::vector<std::string> headers{p.auth, "Content-Type: application/json"};
    auto get = [&](const std::string& path) {
        auto r = client.request("GET", path, {p.auth});
        EXPECT_EQ(r.status, 200) << path << ": " << r.body;
        return r.status == 200 ? json::parse(r.body) : json();
    };

    // The plug-in names its catalog and its path when it asks to show photos.
    auto opened = client.request("POST", "/open-in-quillo", headers,
                                 json({{"lr_ids", {"p01"}}, {"catalog", "My Birds"}, {"catalog_path", catalog.string()}})
                                     .dump());
    ASSERT_EQ(opened.status, 200) << opened.body;
    EXPECT_EQ(json::parse(opened.body), (json{{"count", 1}, {"ok", true}}));

    // Nobody connected: the smart collection cannot be resolved, nothing is asked.
    EXPECT_EQ(get("/lr-scope/tree")["dynamicResolvable"], false);

    Fake plugin(static_cast<std::uint16_t>(quillo_test::test_port()), p.auth, "My Birds", 5);
    plugin.on("sync_collections", [&](const json&, quillo_test::PluginPoller& c) {
        const json body = {{"catalog", "My Birds"},
                           {"collections", {{{"lr_local_id", "7"}, {"name", "Smart"}, {"set_path", "Set"},
                                             {"kind", "smart"}, {"lr_ids", {"p02", "p04", "p04"}}}}}};
        auto r = c.client.request("POST", "/collections/sync", c.with_auth({"Content-Type: application/json"}),
                                  body.dump());
        EXPECT_EQ(r.body, R"({"collections":1,"members":3,"ok":true})");
    });
    plugin.start();
    ASSERT_TRUE(Fake::wait_for([&] { return plugin.heartbeats() > 0; }, std::chrono::seconds(20)));

    EXPECT_EQ(get("/lr-scope/tree")["dynamicResolvable"], false);
    ASSERT_TRUE(plugin.wait_until([](const std::vector<json>& got) {
        for (const auto& a : got)
            if (a.value("type", "") == "sync_collections") return true;
        return false;
    })) << quillo_test::slurp(p.proc.err);
    ASSERT_TRUE(Fake::wait_for([&] { return get("/lr-scope/tree")["dynamicResolvable"] == true; },
                               std::chrono::seconds(20)));
    EXPECT_TRUE(quillo_test::wait_for_text(p.proc.err, "[quillo] collections/sync \"My Birds\": 1 collections, 3 members",
                                           std::chrono::seconds(5)));
    auto counted = client.request("POST", "/lr-scope/count", headers, R"({"nodes": ["c:3"]})");
    EXPECT_EQ(json::parse(counted.body), (json{{"count", 2}, {"done", 0}, {"ok", true}}));
    plugin.stop();
    EXPECT_EQ(p.stop(), 0);
}

}  // namespace
