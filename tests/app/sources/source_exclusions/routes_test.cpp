/*
 * Exercises the answers of the source exclusion, source tree and scope count handlers, first by
 * calling them directly on a fixture's state and at the end through a served HTTP port. The
 * fixture seeds sources of several kinds, and its helpers add photos with detections as SQL rows
 * and wrap the exclusion call. Excluding a folder parks its photos and including it restores them,
 * so later expectations in a test build on the calls before them. Most answers are compared as
 * whole JSON objects, which also catches an extra or a missing key.
 */
#include "app/sources/source_exclusions/routes.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "app/runtime/events.h"
#include "app/wiring/routes.h"
#include "app/http/server.h"
#include "tests/app/batch/batch_fixture.h"
#include "tests/app/http/test_client.h"
#include "tests/app/http/test_server.h"

using namespace quillo_tauri::server;
using namespace quillo_tauri::server::source_exclusions;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

// One source for each case the handlers tell apart: Trips is a folder with a root, Rootless a
// folder whose path is NULL, and the rest are a Lightroom catalog, an Apple library and a Google
// one.
struct ExclusionRoutes : quillo_test::batch::BatchFixture {
    void SetUp() override {
        BatchFixture::SetUp();
        exec("INSERT INTO catalogs (name, path, kind) VALUES ('Trips', '/photos/trips', 'folder'), "
             "('Rootless', NULL, 'folder'), ('Main.lrcat', '/c/Main.lrcat', 'lightroom'), "
             "('Apple Photos', NULL, 'apple'), ('Google Photos', NULL, 'google')");
        // photos() writes session id 1 literally, so the session it refers to has to exist before
        // the first call.
        exec("INSERT INTO sessions (catalog) VALUES ('Trips')");
    }

    // Photos of a source in a folder; each holds one box whose candidates
    // name `species` (none: an unidentified box).
    void photos(const std::string& source, const std::string& dir, int n, const std::string& tag,
                std::optional<std::string> species = std::nullopt, double confidence = 0.9) {
        // range(n) counts from 0, so tag ab with n = 3 gives fp:ab-0 to fp:ab-2. The arguments are
        // pasted into the SQL as they are and must hold no single quote.
        exec(fmt::format("INSERT INTO images (lr_id, catalog, rel_dir, session_id) "
                         "SELECT 'fp:{}-' || i, '{}', '{}', 1 FROM range({}) t(i)",
                         tag, source, dir, n));
        std::string candidates = "[]";
        if (species) {
            // Splits at the first space: "Corvus sp." becomes genus "Corvus" and species "sp.".
            // The name needs a space, since without one both fields would receive the whole text.
            auto sp = species->find(' ');
            candidates = fmt::format(R"([{{"taxonomy":{{"genus":"{}","species":"{}"}}}}])", species->substr(0, sp),
                                     species->substr(sp + 1));
        }
        // The images just added are found again by their tag, so each call within a test needs its
        // own. The dash before the wildcard keeps tag ab from also matching fp:abc-0.
        exec(fmt::format("INSERT INTO detections (image_id, session_id, state, candidates, rtdetr_confidence) "
                         "SELECT id, 1, 'to_review', '{}', {} FROM images WHERE lr_id LIKE 'fp:{}-%'",
                         candidates, confidence, tag));
    }

    // Passes name and dir on untouched, so the tests see the handler's own trimming and path
    // checks.
    json exclude(const std::string& name, const std::string& dir, bool excluded) {
        return handle_source_exclusion(state, {name, dir, excluded});
    }
};

TEST_F(ExclusionRoutes, ExclusionRefusals) {
    struct Case {
        const char* what;
        std::string name, dir;
        const char* error;
    };
    const Case cases[] = {
        {"no such source", "Nope", "a", "unknown_source"},
        {"a catalog", "Main.lrcat", "a", "not_a_folder_source"},
        {"a Photos library", "Apple Photos", "a", "not_a_folder_source"},
        {"parent step", "Trips", "../x", "invalid_dir"},
        {"parent step inside", "Trips", "a/../../x", "invalid_dir"},
        {"the root", "Trips", "/", "invalid_dir"},
        {"empty", "Trips", "", "invalid_dir"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(exclude(c.name, c.dir, true), json({{"ok", false}, {"error", c.error}})) << c.what;

    // Comes after the table because the switch stays off for the rest of the test. Trips is a
    // valid folder source, so the refusal can only come from the switch.
    state.batches->switches.folder.set(false);
    EXPECT_EQ(exclude("Trips", "a", true), json({{"ok", false}, {"error", "folder_import_disabled"}}));
    EXPECT_EQ(handle_source_tree(state, "Trips"), json({{"ok", false}, {"error", "folder_import_disabled"}}));
}

// Exclude, exclude again, include back: the answers, the parked photos and
// the scan queued for the folder that came back.
TEST_F(ExclusionRoutes, ExcludeAndIncludeBack) {
    photos("Trips", "a/b", 3, "ab");
    // A sibling that merely shares the text prefix a/b. It must stay live, hence 3 parked below
    // and not 5.
    photos("Trips", "a/bc", 2, "abc");
    // Subscribed before the exclusion, so that the event it sends reaches this receiver.
    auto events = state.events->subscribe();

    // The answer carries the normalized forms: spaces around the name are trimmed, the backslash
    // becomes a slash and the trailing slash is dropped.
    json out = exclude("  Trips ", "a\\b/", true);
    EXPECT_EQ(out, json({{"ok", true},
                         {"name", "Trips"},
                         {"dir", "a/b"},
                         {"excluded", {"a/b"}},
                         {"parked", 3},
                         {"restored", 0},
                         {"queued", nullptr}}));
    auto ev = events.try_recv();
    ASSERT_EQ(ev.status, quillo_tauri::server::Received::Status::Event);
    EXPECT_EQ(window_event_name(*ev.event), "quillo://data-changed");

    // Already excluded: no second row, nothing queued, reconcile still runs.
    exec("INSERT INTO images (lr_id, catalog, rel_dir) VALUES ('fp:late', 'Trips', 'a/b')");
    out = exclude("Trips", "a/b", true);
    // Counts what this call moved, the late photo alone, not the 3 parked earlier.
    EXPECT_EQ(out["parked"], 1);
    EXPECT_EQ(out["queued"], nullptr);
    {
        // The inner block gives the writer back before the handler is called again.
        auto w = state.writer->lock();
        EXPECT_EQ(**w->query_i64("SELECT COUNT(*) FROM source_exclusions"), 1);
    }

    // Include back while another batch runs: the rescan of a/b waits.
    state.batches->batch.with([](BatchState& b) {
        b.kind = "lr";
        b.name = "busy";
        b.status = BatchStatus::running;
        b.seq = 77;
    });
    out = exclude("Trips", "a/b", false);
    EXPECT_EQ(out["ok"], true);
    // The 3 photos of the first exclusion plus the late one.
    EXPECT_EQ(out["restored"], 4);
    EXPECT_EQ(out["excluded"], json::array());
    EXPECT_EQ(out["queued"], true);
    auto queue = state.batches->batch_queue.get();
    ASSERT_EQ(queue.size(), 1u);
    EXPECT_EQ(queue.front().kind, "folder");
    const auto* scan = std::get_if<FolderScan>(&queue.front().work);
    ASSERT_NE(scan, nullptr);
    EXPECT_EQ(scan->source, "Trips");
    EXPECT_EQ(scan->root, "/photos/trips");
    // Not a full scan: the root is still that of the whole source, and the selection narrows the
    // work to the folder that came back.
    EXPECT_FALSE(scan->full);
    EXPECT_EQ(scan->selection, std::vector<std::string>{"d:a/b"});

    // Including a folder that was not excluded queues nothing; neither does
    // a source without a root.
    EXPECT_EQ(exclude("Trips", "a/b", false)["queued"], nullptr);
    exclude("Rootless", "x", true);
    EXPECT_EQ(exclude("Rootless", "x", false)["queued"], nullptr);
}

// A failure of the writing part is answered as such, with its text.
TEST_F(ExclusionRoutes, ExclusionFailureIsReported) {
    photos("Trips", "a", 2, "f");
    exec("CREATE TABLE pins (image_id BIGINT REFERENCES images (id))");
    // The foreign key makes DuckDB refuse to delete the pinned image, and one such photo is enough
    // to fail the whole request.
    exec("INSERT INTO pins SELECT id FROM images LIMIT 1");
    json out = exclude("Trips", "a", true);
    EXPECT_EQ(out["ok"], false);
    EXPECT_TRUE(out["error"].get<std::string>().starts_with("park remove: ")) << out.dump();
}

TEST_F(ExclusionRoutes, TreeCountsAndExcluded) {
    photos("Trips", "", 2, "root", "Pica pica");
    photos("Trips", "a/b", 3, "ab", "Corvus corone");
    // Counts as a photo with an animal, yet adds no name to the species list, because "sp." names
    // only a genus.
    photos("Trips", "a/b/c", 1, "abc", "Corvus sp.");
    photos("Trips", "d", 2, "d");                                // no animal identified
    photos("Trips", "e", 2, "e", "Sturnus vulgaris", 0.1);       // below the detector floor
    photos("Trips", "f", 1, "f", "Pica pica");
    exec("UPDATE detections SET state = 'rejected' WHERE image_id IN (SELECT id FROM images WHERE rel_dir = 'f')");
    // Puts the floor between the default confidence of 0.9 and the 0.1 given to folder e.
    state.mirrors->rtdetr_min_confidence.set(0.5f);

    json tree = handle_source_tree(state, "Trips");
    EXPECT_EQ(tree["ok"], true);
    EXPECT_EQ(tree["kind"], "folder");
    EXPECT_EQ(tree["total"], 11);
    EXPECT_EQ(tree["excluded"], json::array());
    // Each folder counts its own photos only: a/b shows 3 and leaves the one in a/b/c to that
    // entry. The six counts add up to the total of 11.
    EXPECT_EQ(tree["folders"], json::parse(R"([
        {"path":"","count":2,"aphotos":2,"species":["Pica pica"]},
        {"path":"a/b","count":3,"aphotos":3,"species":["Corvus corone"]},
        {"path":"a/b/c","count":1,"aphotos":1,"species":[]},
        {"path":"d","count":2,"aphotos":0,"species":[]},
        {"path":"e","count":2,"aphotos":0,"species":[]},
        {"path":"f","count":1,"aphotos":0,"species":[]}])"));

    exclude("Trips", "a/b", true);
    exclude("Trips", "a/b/c", true);
    tree = handle_source_tree(state, "Trips");
    // 11 less the 3 of a/b and the 1 of a/b/c, which leaves the root, d, e and f.
    EXPECT_EQ(tree["total"], 7);
    EXPECT_EQ(tree["folders"].size(), 4u);
    // Unlike the folder counts, these include subfolders. The photo in a/b/c is counted under both
    // exclusions, so the numbers must not be summed.
    EXPECT_EQ(tree["excluded"], json::parse(R"([{"path":"a/b","photos":4},{"path":"a/b/c","photos":1}])"));
}

TEST_F(ExclusionRoutes, TreeByKind) {
    // The whole object is compared, which shows that an Apple source has no "excluded" key, while
    // the Lightroom one below does.
    EXPECT_EQ(handle_source_tree(state, "Apple Photos"),
              json({{"ok", true},
                    {"name", "Apple Photos"},
                    {"kind", "apple"},
                    {"folders", json::array()},
                    {"total", 0}}));
    EXPECT_EQ(handle_source_tree(state, "Google Photos")["kind"], "google");
    photos("Main.lrcat", "2024/x", 2, "lr");
    json lr = handle_source_tree(state, "Main.lrcat");
    EXPECT_EQ(lr["kind"], "lightroom");
    EXPECT_EQ(lr["total"], 2);
    EXPECT_TRUE(lr.contains("excluded"));
    // A name no source bears reads as an empty folder source.
    EXPECT_EQ(handle_source_tree(state, "Nope"), json({{"ok", true},
                                                       {"name", "Nope"},
                                                       {"kind", "folder"},
                                                       {"folders", json::array()},
                                                       {"total", 0},
                                                       {"excluded", json::array()}}));
}

TEST_F(ExclusionRoutes, ScopeCountByKind) {
    EXPECT_EQ(handle_source_scope_count(state, {"Nope", {}}), json({{"ok", false}, {"error", "unknown_source"}}));
    // Trips exists, so the answer differs from that for an unknown name: the source is found, but
    // its kind has no scope to count.
    EXPECT_EQ(handle_source_scope_count(state, {"Trips", {}}), json({{"ok", false}, {"error", "unsupported"}}));
    EXPECT_EQ(handle_source_scope_count(state, {"Google Photos", {}}), json({{"ok", false}, {"error", "unsupported"}}));
    // No Photos library can be read here: the count refuses as adding and
    // scanning the source do, rather than claim an empty scope.
    EXPECT_EQ(handle_source_scope_count(state, {"Apple Photos", {"a:1"}}),
              json({{"ok", false}, {"error", "apple_not_authorized"}}));
}

// Over HTTP: the body and query readers refuse malformed input first.
TEST_F(ExclusionRoutes, OverHttp) {
    auto served = quillo_test::serve_routes(state);
    ASSERT_NE(served.port, 0);
    quillo_test::Client client(served.port);
    const std::vector<std::string> json_type{"Content-Type: application/json"};

    struct Case {
        const char* what;
        std::string method, path, body;
        long status;
        bool ok = true;  // of a 200 answer
    };
    // Text that does not parse as JSON gets 400, while JSON with a missing, repeated or wrongly
    // typed field gets 422. A refusal by the handler itself is a 200 with ok false, as in the last
    // row.
    const Case cases[] = {
        {"tree without name", "GET", "/source/tree", "", 400},
        {"tree", "GET", "/source/tree?name=Trips", "", 200},
        {"exclusion without flag", "POST", "/source/exclusion", R"({"name":"Trips","dir":"a"})", 422},
        {"exclusion flag as text", "POST", "/source/exclusion", R"({"name":"Trips","dir":"a","excluded":"yes"})", 422},
        {"exclusion repeated field", "POST", "/source/exclusion",
         R"({"name":"Trips","dir":"a","dir":"b","excluded":true})", 422},
        {"exclusion not JSON", "POST", "/source/exclusion", "{name", 400},
        {"exclusion", "POST", "/source/exclusion", R"({"name":"Trips","dir":"a","excluded":true})", 200},
        {"count without name", "POST", "/source/scope/count", R"({"nodes":[]})", 422},
        {"count nodes not a list", "POST", "/source/scope/count", R"({"name":"Apple Photos","nodes":"a"})", 422},
        {"count", "POST", "/source/scope/count", R"({"name":"Apple Photos","nodes":["a:1"]})", 200, false},
    };
    for (const auto& c : cases) {
        auto r = client.request(c.method, c.path, c.method == "POST" ? json_type : std::vector<std::string>{}, c.body);
        EXPECT_EQ(r.status, c.status) << c.what << ": " << r.body;
        if (c.status == 200) {
            EXPECT_EQ(json::parse(r.body)["ok"], c.ok) << c.what;
        }
    }
    // Relies on the one accepted exclusion in the table. The list holds just that folder, so the
    // refused bodies stored nothing, and it shows 0 photos because this test adds none.
    auto tree = json::parse(client.get("/source/tree?name=Trips").body);
    EXPECT_EQ(tree["excluded"], json::parse(R"([{"path":"a","photos":0}])"));

    Router router = build_router(state);
    // Goes through the routes by prefix instead of by name, so a route added under /source/ later
    // is held to token access as well.
    for (const auto& r : router.routes()) {
        if (r.pattern.starts_with("/source/")) {
            EXPECT_EQ(r.options.access, Access::token) << r.pattern;
        }
    }
}

}  // namespace
