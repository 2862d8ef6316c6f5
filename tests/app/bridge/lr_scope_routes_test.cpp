// The scope routes over a served state and a real catalog file: counts and
// the tree for the catalog named or reported, the plug-in asked for its
// collections only while it is connected, pages of the armed ids by token,
// and the selection report the diagnostic routes ask for and show.
#include "app/bridge/lr_scope_routes.h"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "app/analysis/identify_session.h"
#include "app/runtime/plugin_state.h"
#include "app/http/server.h"
#include "app/lightroom/lr_scope.h"
#include "app/lightroom/registry.h"
#include "app/wiring/routes.h"
#include "tests/app/http/test_client.h"
#include "tests/app/wiring/state_fixture.h"
#include "tests/core/lightroom/lrcat_tables.h"

namespace {

using namespace quillo_tauri::server;
using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

// Root 1 holds a/ (p01-p06) and b/ (p07-p10); smart collection 7 sits in
// set 3 beside plain 8.
constexpr const char* kCatalog = R"(
INSERT INTO AgLibraryRootFolder VALUES (1, 'Disk', '/D/');
INSERT INTO AgLibraryFolder VALUES (1, 1, 'a/'), (2, 1, 'b/');
INSERT INTO AgLibraryCollection VALUES (3, 'Set', NULL, 'com.adobe.ag.library.group', 0),
  (7, 'Smart', 3, 'com.adobe.ag.library.smart_collection', 0), (8, 'Plain', 3, 'com.adobe.ag.library.collection', 0);
INSERT INTO AgLibraryCollectionImage (collection, image) VALUES (8, 1), (8, 2);
)";

// Serves the fixture's state from an HTTP server inside the test process, so a test can change the
// state directly and see the effect through a route. The client and the server are destroyed
// before the base class that holds the state.
struct LrScopeRoutes : ingest_test::StateFixture {
    std::unique_ptr<HttpServer> server;
    std::unique_ptr<quillo_test::Client> client;
    fs::path catalog;

    // The base runs first because tmp and state come from it. A failed assertion in here keeps the
    // test body from running with a null client.
    void SetUp() override {
        StateFixture::SetUp();
        catalog = tmp / "My Birds.lrcat";
        std::string rows = kCatalog;
        // Photo i gets file i, in folder 1 up to 6 and in folder 2 after that. For i = 7 the rows
        // are file (7, 2) and image (7, 'p07', 7, NULL).
        for (int i = 1; i <= 10; ++i)
            rows += fmt::format("INSERT INTO AgLibraryFile VALUES ({0}, {1});INSERT INTO Adobe_images VALUES ({0}, "
                                "'p{0:02}', {0}, NULL);",
                                i, i <= 6 ? 1 : 2);
        quillo_test::lrcat::write_tree_catalog(catalog, rows);
        ServerOptions opt;
        // Port 0 lets the system choose a free port; start() returns the one chosen, and the
        // client is built from it.
        opt.port = 0;
        opt.io_threads = 2;
        opt.stop_grace = 500ms;
        // The middleware list is empty, and the requests in these tests carry no token header.
        server = std::make_unique<HttpServer>(build_router(state), std::vector<Middleware>{}, opt);
        auto port = server->start();
        ASSERT_TRUE(port);
        client = std::make_unique<quillo_test::Client>(*port);
    }
    // Expects 200 and returns null JSON otherwise, so the caller's own comparison fails too.
    // Requests meant to be refused go through client directly.
    json post(const std::string& path, const std::string& body) {
        auto r = client->request("POST", path, {"Content-Type: application/json"}, body);
        EXPECT_EQ(r.status, 200) << path << " " << body << ": " << r.body;
        return r.status == 200 ? json::parse(r.body) : json();
    }
    json get(const std::string& path) {
        auto r = client->get(path);
        EXPECT_EQ(r.status, 200) << path << ": " << r.body;
        return r.status == 200 ? json::parse(r.body) : json();
    }
    // Makes the plug-in count as connected by stamping its last heartbeat with the present time.
    // The lock is needed because the server's threads use the same state.
    void connect_plugin() {
        std::lock_guard lock(state.plugin->heartbeat_mu);
        state.plugin->lr_heartbeat_at = bridge::unix_now();
    }
    // Copies the waiting actions under their lock and leaves them in the queue, so counts taken
    // from it add up over a test.
    std::vector<json> queued() {
        std::lock_guard lock(state.plugin->queue_mu);
        return {state.plugin->pending_actions.begin(), state.plugin->pending_actions.end()};
    }
};

// Sent with status 200, like the other answers read through post and get, so a caller has to look
// at "ok".
const json kNoCatalog = {{"error", "no_catalog"}, {"ok", false}};

TEST_F(LrScopeRoutes, CountAndTreeUseTheNamedOrReportedCatalog) {
    // Nothing named, nothing reported.
    EXPECT_EQ(post("/lr-scope/count", "{}"), kNoCatalog);
    EXPECT_EQ(get("/lr-scope/tree"), kNoCatalog);

    ASSERT_TRUE(quillo_tauri::lrcat::note_open_catalog(state, "My Birds", catalog.string()));
    // "done" counts photos of the scope stored under the catalog's name. p07 is stored under
    // another name, so it must not count for My Birds although the catalog file holds it.
    exec("INSERT INTO images (lr_id, catalog) VALUES ('p01', 'My Birds'), ('p02', 'My Birds'), ('p07', 'Other')");
    struct Case {
        const char* what;
        std::string body;
        json answer;
    };
    // A node is "f:", root id and folder path, or "c:" and collection id. In the fourth case c:8
    // gives p01 and p02 and b/ gives p07 to p10: six photos, of which p01 and p02 are done. The
    // blank name still finds the reported file, but no stored photo bears that name, so done is 0.
    const Case cases[] = {
        {"an empty scope", "{}", {{"count", 0}, {"done", 0}, {"ok", true}}},
        {"folder a/ of the reported catalog", R"({"nodes": ["f:1:a/"]})", {{"count", 6}, {"done", 2}, {"ok", true}}},
        {"a blank name: the reported path, stored ids under the blank name",
         R"({"nodes": ["f:1:a/"], "catalog": "   "})", {{"count", 6}, {"done", 0}, {"ok", true}}},
        {"the named catalog's stored path", R"({"nodes": ["c:8", "f:1:b/"], "catalog": "My Birds"})",
         {{"count", 6}, {"done", 2}, {"ok", true}}},
        {"a name without a catalogs row", R"({"nodes": ["f:1:a/"], "catalog": "Nope"})", kNoCatalog},
    };
    for (const auto& c : cases) EXPECT_EQ(post("/lr-scope/count", c.body), c.answer) << c.what;
    auto bad = client->request("POST", "/lr-scope/count", {"Content-Type: application/json"}, R"({"nodes": "f:1:a/"})");
    EXPECT_EQ(bad.status, 422);

    const json tree = get("/lr-scope/tree");
    EXPECT_EQ(tree["ok"], true);
    EXPECT_EQ(tree["catalog"], "My Birds");
    // Six photos in a/ and four in b/.
    EXPECT_EQ(tree["total"], 10);
    EXPECT_EQ(tree["done"], 2);
    // Set 3 is the one collection without a parent, so it stands alone at the top. It is marked
    // dynamic because smart collection 7 is inside it.
    ASSERT_EQ(tree["collections"].size(), 1u) << tree.dump();
    EXPECT_EQ(tree["collections"][0]["dynamic"], true);
    EXPECT_EQ(get("/lr-scope/tree?catalog=Nope"), kNoCatalog);

    // A catalog row whose file is gone cannot be read.
    exec("INSERT INTO catalogs (name, path, kind) VALUES ('Gone', '" + (tmp / "Gone.lrcat").string() + "', 'lightroom')");
    // This name has a catalogs row, so the answer is a read error and not no_catalog.
    const json gone = get("/lr-scope/tree?catalog=Gone");
    EXPECT_EQ(gone["ok"], false);
    EXPECT_TRUE(gone["error"].get<std::string>().starts_with("unreadable: ")) << gone.dump();

    // Nor counted: a count of 0 would say the ticked scope holds no photo.
    {
        // The file exists but is no database, a different failure from Gone, whose file is absent.
        // The temporary stream closes at the end of the statement, so the text is written before
        // the request.
        std::ofstream(tmp / "Junk.lrcat") << "not a catalog at all";
    }
    exec("INSERT INTO catalogs (name, path, kind) VALUES ('Junk', '" + (tmp / "Junk.lrcat").string() + "', 'lightroom')");
    for (const char* name : {"Gone", "Junk"}) {
        const json counted = post("/lr-scope/count", fmt::format(R"({{"nodes": ["f:1:a/"], "catalog": "{}"}})", name));
        EXPECT_EQ(counted["ok"], false) << name;
        // Just "ok" and "error": a "count" beside them could be taken for an empty scope.
        EXPECT_EQ(counted.size(), 2u) << counted.dump();
        EXPECT_TRUE(counted.value("error", "").starts_with("unreadable: ")) << name << " " << counted.dump();
    }
}

// A smart collection with no mirrored collections cannot be resolved; the
// plug-in is asked to upload its collections on every such tree request
// while it is connected, and never while it is away.
TEST_F(LrScopeRoutes, SmartCollectionsNeedTheMirrorAndAConnectedPlugInIsAskedForIt) {
    ASSERT_TRUE(quillo_tauri::lrcat::note_open_catalog(state, "My Birds", catalog.string()));
    // Nothing drains the queue here, so this is the number of upload requests since the test
    // began.
    auto syncs = [&] {
        std::size_t n = 0;
        for (const auto& a : queued()) n += a == json{{"type", "sync_collections"}};
        return n;
    };
    EXPECT_EQ(get("/lr-scope/tree")["dynamicResolvable"], false);
    EXPECT_EQ(syncs(), 0u);
    connect_plugin();
    EXPECT_EQ(get("/lr-scope/tree")["dynamicResolvable"], false);
    EXPECT_EQ(get("/lr-scope/tree")["dynamicResolvable"], false);
    // Two tree requests while connected leave two actions; a waiting one does not hold back the
    // next.
    EXPECT_EQ(syncs(), 2u);
    EXPECT_EQ(post("/collections/sync", R"({"catalog": "My Birds", "collections": [{"lr_local_id": "7", "lr_ids": ["p09"]}]})")
                  ["ok"],
              true);
    EXPECT_EQ(get("/lr-scope/tree")["dynamicResolvable"], true);
    // Once the mirror has the collection, a tree request queues nothing more, though the plug-in
    // still counts as connected.
    EXPECT_EQ(syncs(), 2u);
    // The smart collection now resolves through the mirror.
    EXPECT_EQ(post("/lr-scope/count", R"({"nodes": ["c:7"]})")["count"], 1);
}

TEST_F(LrScopeRoutes, PagesOfTheArmedIdsByToken) {
    std::vector<std::string> ids;
    // More ids than two full pages of 20,000, so the default size, the cap and a short last page
    // can all be seen.
    for (int i = 0; i < 50'000; ++i) ids.push_back(fmt::format("id{:05}", i));
    auto [token, n] = quillo_tauri::lrcat::arm_lr_scope(state, ids);
    ASSERT_EQ(n, 50'000u);
    // The expected page for the range from `from` up to but not including `to`, cut at the end of
    // the list, with a newline between ids and none after the last.
    auto joined = [&](std::size_t from, std::size_t to) {
        std::string s;
        for (std::size_t i = from; i < to && i < ids.size(); ++i) s += (i > from ? "\n" : "") + ids[i];
        return s;
    };
    struct Case {
        std::string query;
        long status;
        std::string body;
    };
    // A page is 20,000 ids by default and at most. Offset 40000 with limit 20000 yields the 10,000
    // that remain, and offset 7 with limit 3 yields id00007 to id00009. An offset at or past the
    // end is an empty 200, which a reader can tell from a stale token's 409.
    const Case cases[] = {
        {"token=" + token, 200, joined(0, 20'000)},
        {"token=" + token + "&limit=50000", 200, joined(0, 20'000)},
        {"token=" + token + "&offset=40000&limit=20000", 200, joined(40'000, 50'000)},
        {"token=" + token + "&offset=7&limit=3", 200, joined(7, 10)},
        {"token=" + token + "&offset=50000", 200, ""},
        {"token=" + token + "&offset=99999999", 200, ""},
        {"offset=0", 400, "Failed to deserialize query string: missing field `token`"},
        {"token=" + token + "&limit=-1", 400, "Failed to deserialize query string: limit: invalid value `-1`, expected u64"},
    };
    for (const auto& c : cases) {
        auto r = client->get("/lr-scope/ids?" + c.query);
        EXPECT_EQ(r.status, c.status) << c.query;
        EXPECT_EQ(r.body, c.body) << c.query;
    }
    // Compares the start of the header, so a charset after the type is accepted.
    EXPECT_EQ(client->get("/lr-scope/ids?token=" + token).header("content-type").rfind("text/plain", 0), 0u);

    // A new arming makes the old token stale; an empty one leaves no token at all.
    std::this_thread::sleep_for(1ms);
    auto [fresh, m] = quillo_tauri::lrcat::arm_lr_scope(state, {"only"});
    // If both armings gave the same token, the request with the old one would be served and the
    // 409 below would prove nothing.
    ASSERT_NE(fresh, token);
    // The server runs in this process, so its log can be captured here; the capture has to begin
    // before the request.
    testing::internal::CaptureStderr();
    auto stale = client->get("/lr-scope/ids?token=" + token);
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_EQ(stale.status, 409);
    EXPECT_EQ(stale.body, "");
    // The line names the token asked for first and the armed one second.
    EXPECT_NE(said.find("[quillo] /lr-scope/ids: jeton périmé (" + token + " demandé, " + fresh + " armé)"),
              std::string::npos)
        << said;
    EXPECT_EQ(client->get("/lr-scope/ids?token=" + fresh).body, "only");
    quillo_tauri::lrcat::arm_lr_scope(state, {});
    testing::internal::CaptureStderr();
    EXPECT_EQ(client->get("/lr-scope/ids?token=" + fresh).status, 409);
    // With nothing armed the request is refused just the same, but no line about a stale token is
    // logged.
    EXPECT_EQ(testing::internal::GetCapturedStderr().find("jeton"), std::string::npos);
}

TEST_F(LrScopeRoutes, TheSelectionReportIsAskedForHeldAndShown) {
    // Null uuids mean that no report is held, unlike the empty array of a report that named no
    // photo.
    const json none = {{"reported", false}, {"uuids", nullptr}};
    EXPECT_EQ(get("/debug/last-selection"), none);
    // Repeated ids are kept and counted, so a, b, a makes 3.
    EXPECT_EQ(post("/lr-selection/report", R"({"uuids": ["a", "b", "a"]})"), (json{{"count", 3}, {"ok", true}}));
    EXPECT_EQ(get("/debug/last-selection"), (json{{"count", 3}, {"reported", true}, {"uuids", {"a", "b", "a"}}}));
    // Asking again forgets the held report and queues the request, connected or not.
    EXPECT_EQ(get("/debug/dump-selection"), (json{{"ok", true}}));
    EXPECT_EQ(get("/debug/last-selection"), none);
    // The whole queue is compared, so the request must be there once and alone, though this test
    // never connects the plug-in.
    EXPECT_EQ(queued(), (std::vector<json>{{{"type", "dump_selection"}}}));
    EXPECT_EQ(post("/lr-selection/report", "{}"), (json{{"count", 0}, {"ok", true}}));
    // A report without uuids is held as an empty one. json::array() is spelled out because {} in
    // its place would make null.
    EXPECT_EQ(get("/debug/last-selection"), (json{{"count", 0}, {"reported", true}, {"uuids", json::array()}}));
}

}  // namespace
