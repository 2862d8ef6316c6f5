// Registering the Photos library as a source, its scope picker's tree, and
// what a picker selection covers, over the manifest stand-in library.
#include "app/photos/apple_source.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/batch/batch_state.h"
#include "app/batch/local_scope_ids.h"
#include "app/photos/photos_state.h"
#include "app/sources/scan_request.h"
#include "app/sources/source_exclusions/routes.h"
#include "app/sources/source_scope.h"
#include "app/wiring/state.h"
#include "core/db/duckdb.h"
#include "support/eventually.h"
#include "support/test_support.h"
#include "tests/app/analysis/ingest_support.h"
#include "tests/app/photos/photos_standin.h"

namespace {

using namespace quillo_tauri::server;
namespace ap = quillo_tauri::server::apple_photos;
namespace db = quillo_core::db;
using quillo_test::eventually;
using Json = nlohmann::json;

// Folder F: album A (a1, a2), folder G with album B (b1, a1) and album V
// (a video only); folder E with an empty album; top-level album T (t1, a1);
// x1 in no album.
Json library_manifest(int status = 3) {
    Json assets = Json::array();
    // These five ids are the whole set of assets. An album member that is not listed here, such as
    // video-1, resolves to no image.
    for (const char* id : {"a1", "a2", "b1", "t1", "x1"})
        assets.push_back({{"id", id}, {"modified", 1}, {"width", 1200}, {"height", 900}});
    Json album_a{{"id", "A"}, {"title", "Birds"}, {"members", {"a1", "a2"}}};
    Json album_b{{"id", "B"}, {"title", "Owls"}, {"members", {"b1", "a1"}}};
    // The only member has no entry in assets, so a selection that reaches this album lists V but
    // gains no photo from it.
    Json album_v{{"id", "V"}, {"title", "Clips"}, {"members", {"video-1"}}};
    Json folder_g{{"id", "G"}, {"title", "Night"}, {"folder", true}, {"children", {album_b, album_v}}};
    Json folder_f{{"id", "F"}, {"title", "Trips"}, {"folder", true}, {"children", {album_a, folder_g}}};
    Json folder_e{{"id", "E"}, {"title", "Empty"}, {"folder", true},
                  {"children", {Json{{"id", "N"}, {"title", "Nothing"}, {"members", Json::array()}}}}};
    Json album_t{{"id", "T"}, {"title", "Best"}, {"members", {"t1", "a1"}}};
    // The tests treat status 3 as access granted, and status 2 leads to the apple_not_authorized
    // replies.
    return Json{{"status", status}, {"assets", assets}, {"collections", {folder_f, folder_e, album_t}}};
}

// Each test gets its own home, directory, database and library. Members are destroyed in reverse
// order, so the state goes before the environment override, the temporary directory and the home
// it was opened under.
struct AppleSourceTest : ::testing::Test {
    quillo_test::IsolatedHome home;
    quillo_test::TempDir tmp;
    quillo_test::ScopedEnv in_process{"QUILLO_APPLE_HELPER", "0"};
    ServerState state;
    // Shared with the access object in state, so a test can change the status or read the prompt
    // counter on the same library the code under test uses.
    std::shared_ptr<quillo_tauri::platform::ManifestPhotoKit> kit;

    void SetUp() override {
        state = quillo_test::open_ingest_state(tmp.path());
        quillo_test::load_tiny_detector(state);
        use(library_manifest());
    }
    // Registration and scan requests start work that can outlive the test body, and several tests
    // return without waiting for it.
    void TearDown() override {
        // Whatever was queued has settled before the state goes.
        ASSERT_TRUE(eventually([&] {
            return !state.batches->batch.with([](const BatchState& b) { return b.active(); }) &&
                   state.batches->batch_queue.with([](const auto& q) { return q.empty(); });
        }));
        // An idle batch is not enough, because something may still hold the shared batches object.
        // Wait until at most two owners remain.
        ASSERT_TRUE(eventually([&] { return state.batches.use_count() <= 2; }));
    }
    // Can be called again in mid-test to swap the library, after which kit refers to the new one.
    // A failed ASSERT here leaves only this helper, not the calling test.
    void use(const Json& manifest) {
        kit = quillo_test::load_standin(tmp.path(), manifest);
        ASSERT_TRUE(kit);
        state.photos->access = std::make_shared<ap::PhotoKitAccess>(kit);
    }
    // Returns the first column of each row as text. It uses EXPECT because ASSERT macros need a
    // function returning void.
    std::vector<std::string> strings(const std::string& sql) {
        std::vector<std::string> out;
        // The writer lock is held until the function returns, so a caller must not already be
        // holding it.
        auto w = state.writer->lock();
        auto rows = w->query(sql);
        EXPECT_TRUE(rows) << sql;
        if (rows)
            (void)rows->for_each([&](const db::Row& r) {
                out.push_back(r.str(0, "NULL"));
                return true;
            });
        return out;
    }
    // A failed statement is recorded as a fatal failure but ends only this helper, so the test
    // continues with its next line.
    void exec(const std::string& sql) {
        auto w = state.writer->lock();
        ASSERT_TRUE(w->exec(sql)) << sql;
    }
};

TEST_F(AppleSourceTest, SelectionsCoverTheirAlbumsAndPhotos) {
    // A selection holds tree node ids, g: for a folder and a: for an album. The expected albums
    // and assets are bare library ids without a prefix.
    struct Case {
        const char* name;
        std::vector<std::string> selection;
        // A vector, so order and repeats matter: choosing a:T and then g:G must still give B, T,
        // V.
        std::vector<std::string> albums;
        std::set<std::string> assets;
    };
    // For example, g:F takes in A directly, then B and V through G. Photo a1 is in both A and B
    // but is covered once, leaving a1, a2 and b1. Ids that match no node give empty results, not
    // an error.
    const Case cases[] = {
        {"a folder with a subfolder", {"g:F"}, {"A", "B", "V"}, {"a1", "a2", "b1"}},
        {"an album named twice", {"a:A", "a:A"}, {"A"}, {"a1", "a2"}},
        {"a top album and another folder", {"a:T", "g:G"}, {"B", "T", "V"}, {"a1", "b1", "t1"}},
        {"the subfolder alone", {"g:G"}, {"B", "V"}, {"a1", "b1"}},
        {"nothing chosen", {}, {}, {}},
        {"no node of the tree's shape", {"d:Trips", "zz"}, {}, {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ap::apple_selection_albums(*state.photos->access, c.selection), c.albums) << c.name;
        EXPECT_EQ(ap::apple_selection_asset_ids(*state.photos->access, c.selection), c.assets) << c.name;
    }
}

TEST_F(AppleSourceTest, TheScopeTreeCountsImagesOnceAndDropsEmptyAlbums) {
    // Photos already done are named with the ap: prefix. ap:elsewhere matches no asset here, so it
    // must not raise any done count.
    const auto tree = ap::apple_scope_tree(*state.photos->access, {"ap:a1", "ap:t1", "ap:elsewhere"});
    Json nodes = Json::array();
    for (const auto& n : tree.nodes) {
        // Going through text turns the ordered JSON into plain Json, so the comparison with want
        // does not depend on key order.
        nlohmann::ordered_json j = n;
        nodes.push_back(Json::parse(j.dump()));
    }
    auto album = [](const char* id, const char* title, int count, int done) {
        return Json{{"id", id},  {"title", title}, {"count", count}, {"group", false},
                    {"dynamic", false}, {"done", done}, {"children", Json::array()}};
    };
    auto folder = [](const char* id, const char* title, int count, int done, Json children) {
        return Json{{"id", id},  {"title", title}, {"count", count}, {"group", true},
                    {"dynamic", false}, {"done", done}, {"children", children}};
    };
    // Trips counts 3, not 2 + 2, because a1 is in both Birds and Owls. Its done count is 1, for a1
    // alone, while Best has both t1 and a1 done. Clips and the folder Empty hold no images and are
    // left out.
    const Json want = Json::array(
        {folder("g:F", "Trips", 3, 1,
                {album("a:A", "Birds", 2, 1), folder("g:G", "Night", 2, 1, {album("a:B", "Owls", 2, 1)})}),
         album("a:T", "Best", 2, 2)});
    EXPECT_EQ(nodes, want);
    // The albums hold four distinct images; x1, which is in no album, makes the fifth.
    EXPECT_EQ(tree.total, 5u);
    EXPECT_EQ(tree.done, 2u);
    EXPECT_FALSE(tree.to_download.has_value());  // no Photos database in this home

    // The route's reply, and its refusal without access (never asking).
    const Json reply = Json::parse(source::source_scope_tree(state, "none").dump());
    // No catalog row carries this name, so the lookup fails before any tree is built.
    EXPECT_EQ(reply["error"], "unknown_source");
    exec("INSERT INTO catalogs (name, path, kind) VALUES ('Lib', '', 'apple')");
    const Json ok = Json::parse(source::source_scope_tree(state, "Lib").dump());
    EXPECT_EQ(ok["kind"], "apple");
    EXPECT_EQ(ok["total"], 5);
    // The done count now comes from the catalog's own images, and Lib has none yet.
    EXPECT_EQ(ok["done"], 0);
    EXPECT_TRUE(ok["toDownload"].is_null());
    EXPECT_EQ(ok["nodes"].size(), 2u);
    // Access is withdrawn on the live library, so the same request that just succeeded must now be
    // refused.
    kit->set_status(2);
    EXPECT_EQ(Json::parse(source::source_scope_tree(state, "Lib").dump()),
              (Json{{"ok", false}, {"error", "apple_not_authorized"}}));
    EXPECT_EQ(kit->counters().prompts, 0u);
}

TEST_F(AppleSourceTest, TheScopeCountAndTheCoveredPhotos) {
    exec("INSERT INTO catalogs (name, path, kind) VALUES ('Lib', '', 'apple')");
    // ap:b1 lies inside folder G. ap:zz belongs to the catalog but not to the selection, so it
    // must not count as done.
    exec("INSERT INTO images (lr_id, catalog) VALUES ('ap:b1', 'Lib'), ('ap:zz', 'Lib')");
    EXPECT_EQ(source_exclusions::handle_source_scope_count(state, {"Lib", {"g:G"}}),
              (Json{{"ok", true}, {"count", 2}, {"done", 1}, {"toDownload", nullptr}}));
    // These ids carry the ap: prefix, and a1 is included although it has no images row.
    EXPECT_EQ(local_scope_ids(state, "Lib", {"g:G"}), (std::set<std::string>{"ap:a1", "ap:b1"}));
    kit->set_status(2);
    EXPECT_EQ(source_exclusions::handle_source_scope_count(state, {"Lib", {"g:G"}}),
              (Json{{"ok", false}, {"error", "apple_not_authorized"}}));
    EXPECT_EQ(kit->counters().prompts, 0u);
}

TEST_F(AppleSourceTest, RegistrationStoresTheScopeAndReusesTheFirstCatalog) {
    // An empty album list means the whole library and is stored as NULL, not as an empty JSON
    // array.
    auto first = ap::add_apple_source_in_chain(state, std::vector<std::string>{}, std::nullopt);
    EXPECT_EQ(first["ok"], true) << first;
    EXPECT_EQ(first["name"], "Apple Photos");
    EXPECT_EQ(first["queued"], false);  // nothing ran: it started at once
    EXPECT_EQ(strings("SELECT name || ':' || COALESCE(import_scope, 'NULL') FROM catalogs WHERE kind = 'apple'"),
              (std::vector<std::string>{"Apple Photos:NULL"}));
    // Let the first scan finish, so that the second registration does not meet a running batch.
    ASSERT_TRUE(eventually([&] { return !state.batches->batch.with([](const BatchState& b) { return b.active(); }); }));

    // The scope is given as bare album ids, not as tree node ids such as a:A. One row in the next
    // query shows that the catalog was reused and its scope replaced.
    auto second = ap::add_apple_source_in_chain(state, std::vector<std::string>{"A", "T"}, std::nullopt);
    EXPECT_EQ(second["name"], "Apple Photos");
    EXPECT_EQ(strings("SELECT COALESCE(import_scope, 'NULL') FROM catalogs WHERE kind = 'apple'"),
              (std::vector<std::string>{R"(["A","T"])"}));
    ASSERT_TRUE(eventually([&] { return !state.batches->batch.with([](const BatchState& b) { return b.active(); }); }));

    // A stored scope that does not read as a list of albums: the whole library.
    auto again = ap::apple_rescan(state, std::string("{not json"), std::nullopt);
    EXPECT_EQ(again["ok"], true);
    // The unreadable text is not kept: the rescan writes NULL over the stored scope.
    EXPECT_EQ(strings("SELECT COALESCE(import_scope, 'NULL') FROM catalogs WHERE kind = 'apple'"),
              (std::vector<std::string>{"NULL"}));
}

TEST_F(AppleSourceTest, AnotherAppleCatalogIsKeptByName) {
    // The default name is taken by a folder source, so a match on name alone would pick the wrong
    // row. The catalog has to be found by its kind.
    exec("INSERT INTO catalogs (name, path, kind) VALUES ('Apple Photos (2)', '', 'apple'), ('Apple Photos', '/x', 'folder')");
    auto r = ap::add_apple_source_in_chain(state, std::nullopt, std::nullopt);
    EXPECT_EQ(r["name"], "Apple Photos (2)");
    EXPECT_EQ(strings("SELECT COUNT(*)::VARCHAR FROM catalogs"), (std::vector<std::string>{"2"}));
}

TEST_F(AppleSourceTest, WithoutAccessOrWithoutARowNothingIsQueued) {
    use(library_manifest(2));
    EXPECT_EQ(ap::add_apple_source_in_chain(state, std::nullopt, std::nullopt),
              (Json{{"ok", false}, {"error", "apple_not_authorized"}}));
    EXPECT_EQ(kit->counters().prompts, 0u);
    EXPECT_EQ(strings("SELECT COUNT(*)::VARCHAR FROM catalogs"), (std::vector<std::string>{"0"}));

    // The scope cannot be stored: the new row goes with it and no scan runs.
    use(library_manifest(3));
    // With the column renamed, a statement that names import_scope fails, while the table itself
    // still exists and can be counted.
    exec("ALTER TABLE catalogs RENAME COLUMN import_scope TO old_scope");
    EXPECT_EQ(ap::add_apple_source_in_chain(state, std::vector<std::string>{"A"}, std::nullopt),
              (Json{{"ok", false}, {"error", "source_not_saved"}}));
    EXPECT_EQ(strings("SELECT COUNT(*)::VARCHAR FROM catalogs"), (std::vector<std::string>{"0"}));
    // An active() check would also pass for a scan that had already finished; an empty kind shows
    // that none was set up.
    EXPECT_EQ(state.batches->batch.with([](const BatchState& b) { return b.kind; }), "");
}

TEST_F(AppleSourceTest, AScanRequestOfASelectionQueuesItsAlbums) {
    // The stored scope, T, shares no album with folder G, so an overwrite by the scan request
    // would show.
    exec("INSERT INTO catalogs (name, path, kind, import_scope) VALUES ('Lib', '', 'apple', '[\"T\"]')");
    source::SourceScanBody none;
    none.name = "Lib";
    // A selection that matches no album is refused; it does not fall back to the stored scope or
    // to the whole library.
    none.selection = {"zz"};
    EXPECT_EQ(source::handle_source_scan(state, none), (Json{{"ok", false}, {"error", "empty_selection"}}));

    source::SourceScanBody some;
    some.name = "Lib";
    some.selection = {"g:G"};
    auto r = source::handle_source_scan(state, some);
    EXPECT_EQ(r["ok"], true) << r;
    // The selection is scanned; the stored scope stays.
    EXPECT_EQ(strings("SELECT import_scope FROM catalogs WHERE name = 'Lib'"), (std::vector<std::string>{R"(["T"])"}));
}

}  // namespace
