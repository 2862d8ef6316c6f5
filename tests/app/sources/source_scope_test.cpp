// The scope picker of a local source, the metadata catch-up offer and the
// metadata pass request, through their services and over HTTP.
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/sources/source_scope.h"
#include "core/migrations/settings.h"
#include "tests/app/batch/batch_fixture.h"
#include "tests/app/http/test_client.h"
#include "tests/app/http/test_server.h"

using namespace quillo_tauri::server;
using namespace quillo_tauri::server::source;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// Runs the services directly on the state of the batch fixture, with a real folder on disk as the
// source. Tests insert their own catalog rows, so nothing is registered as a source by SetUp.
struct SourceScope : quillo_test::batch::BatchFixture {
    fs::path root;

    void SetUp() override {
        BatchFixture::SetUp();
        // Canonical, so that paths stored in the database as text contain no symlink from the
        // temporary directory.
        root = fs::canonical(tmp.path()) / "Kenya";
        fs::create_directories(root);
    }
    // Creates the file with any missing parent folders and returns its full path, ready to be
    // stored as an lr_path.
    fs::path file(const std::string& rel) {
        const fs::path p = root / rel;
        fs::create_directories(p.parent_path());
        std::ofstream(p) << "x";
        return p;
    }
    // Reparsing gives a plain json value whose comparison ignores key order; order is checked
    // separately on the dumped text.
    json tree(const std::string& name) { return json::parse(source_scope_tree(state, name).dump()); }
    // Puts a running batch in place, so that a new request waits in the queue, where the test can
    // inspect it, instead of starting.
    void hold_queue() {
        state.batches->batch.with([](BatchState& b) {
            b = BatchState{};
            b.kind = "rerun";
            b.name = "busy";
            b.status = BatchStatus::running;
            b.seq = 900000;
        });
    }
    // An absent key reads as "", which is how the tests see that a marker was not written.
    std::string setting(const std::string& key) {
        auto w = state.writer->lock();
        return quillo_core::database_migrations::get_setting(w.conn(), key, "");
    }
};

json refusal(const std::string& code) { return json{{"ok", false}, {"error", code}}; }

// Expected picker node; `count` and `done` include the photos of folders below it.
json node(const std::string& id, const std::string& title, int count, int done, json children = json::array()) {
    return {{"id", id}, {"title", title}, {"count", count}, {"group", false},
            {"dynamic", false}, {"done", done}, {"children", children}};
}

// The total of 5 is a.jpg, b.jpg, b/x.jpg and the two in C/Day1; notes.txt is no photo and the
// skip folder is excluded. Photos directly in the root get their own "f:" node, and "b" comes
// before "C", so folder order ignores case.
TEST_F(SourceScope, AFolderTreeCountsPhotosOnDiskAndThoseHeld) {
    const fs::path in_root = file("a.jpg");
    file("b.jpg");
    file("notes.txt");
    const fs::path held = file("b/x.jpg");
    file("C/Day1/y.jpg");
    file("C/Day1/z.jpg");
    // Enough files to be unmistakable: if the exclusion were ignored, the total would be 55
    // instead of 5.
    for (int i = 0; i < 50; ++i) file("skip/s" + std::to_string(i) + ".jpg");
    exec(fmt::format("INSERT INTO catalogs (name, path, kind) VALUES ('Kenya', '{}', 'folder')", root.string()));
    exec("INSERT INTO source_exclusions (catalog, rel_dir) VALUES ('Kenya', 'skip')");
    // Held: one root photo and b/x.jpg; a stored path no file matches counts for nothing.
    exec(fmt::format("INSERT INTO images (lr_id, catalog, lr_path) VALUES ('fp:1', 'Kenya', '{}'), ('fp:2', 'Kenya', "
                     "'{}'), ('fp:3', 'Kenya', '{}')",
                     in_root.string(), held.string(), (root / "C/Day1/old-name.jpg").string()));

    const json t = tree("Kenya");
    EXPECT_EQ(t, json({{"ok", true},
                       {"kind", "folder"},
                       {"name", "Kenya"},
                       {"total", 5},
                       {"done", 2},
                       {"nodes",
                        {node("f:", "Kenya", 2, 1), node("d:b", "b", 1, 1),
                         node("d:C", "C", 2, 0, {node("d:C/Day1", "Day1", 2, 0)})}}}));
    // Nodes keep the picker's member order; the reply's own keys are in byte order.
    const std::string text = source_scope_tree(state, "Kenya").dump();
    EXPECT_LT(text.find("\"done\""), text.find("\"kind\""));
    EXPECT_LT(text.find("\"id\":\"f:\""), text.find("\"title\":\"Kenya\""));
    // This is the check that tells member order from byte order, in which "children" would come
    // before "group".
    EXPECT_LT(text.find("\"group\":false"), text.find("\"children\""));

    // An empty folder: nothing to pick.
    fs::create_directories(tmp / "empty");
    exec(fmt::format("INSERT INTO catalogs (name, path, kind) VALUES ('E', '{}', 'folder')", (tmp / "empty").string()));
    // Even the "f:" node is left out when the root holds no photos.
    EXPECT_EQ(tree("E"), json({{"ok", true}, {"kind", "folder"}, {"name", "E"}, {"total", 0}, {"done", 0},
                               {"nodes", json::array()}}));
}

TEST_F(SourceScope, TreeRefusalsPerKind) {
    exec("INSERT INTO catalogs (name, path, kind) VALUES ('nullpath', NULL, 'folder'), ('blank', '', 'folder'), "
         "('cat', '/x/c.lrcat', 'lightroom'), ('ap', '', 'apple'), ('__independent_files__', '', 'independent'), "
         "('vt', '', 'vantor')");
    struct Case {
        const char* name;
        json want;
    };
    // A folder source with a null or blank path gets a different refusal from a name that has no
    // catalog row. The apple source gets past the local-source check and stops at authorization.
    const Case cases[] = {
        {"nobody", refusal("unknown_source")},
        {"nullpath", refusal("unknown folder source")},
        {"blank", refusal("unknown folder source")},
        {"cat", refusal("not_a_local_source")},
        {"ap", refusal("apple_not_authorized")},
        {"__independent_files__", refusal("not_a_local_source")},
        {"vt", refusal("not_a_local_source")},
    };
    for (const auto& c : cases) EXPECT_EQ(tree(c.name), c.want) << c.name;
    // Turned off only after the loop, since it changes the answer: "blank" was refused for its
    // path above and is now refused for the switch, which is therefore tested first.
    state.batches->switches.folder.set(false);
    EXPECT_EQ(tree("blank"), refusal("folder_import_disabled"));
}

// Each source but "Four" misses the offer for one reason: too few photos, 5 of 100 with metadata
// where 4 still qualifies, already asked, named by a current batch, or not of the apple kind.
TEST_F(SourceScope, CatchupOffersPhotosSourcesThatMostlyLackMetadata) {
    struct Source {
        const char* name;
        const char* kind;
        int photos;
        int with_meta;
        bool listed;
    };
    const Source sources[] = {
        {"Nineteen", "apple", 19, 0, false}, {"Four", "apple", 100, 4, true},  {"Five", "apple", 100, 5, false},
        {"Asked", "apple", 100, 0, false},   {"Busy", "apple", 100, 0, false}, {"Folder", "folder", 100, 0, false},
    };
    int n = 0;
    // `n` runs on across sources to keep lr_id unique: "Nineteen" takes ap:0 to ap:18 and "Four"
    // starts at ap:19.
    for (const auto& s : sources) {
        exec(fmt::format("INSERT INTO catalogs (name, path, kind) VALUES ('{}', '', '{}')", s.name, s.kind));
        // Photos with metadata alternate between a camera model (even i) and a latitude (odd i).
        // "Four" has two of each, so its withMeta of 4 shows that either one is enough.
        for (int i = 0; i < s.photos; ++i, ++n)
            exec(fmt::format("INSERT INTO images (lr_id, catalog, camera_model, lat) VALUES ('ap:{}', '{}', {}, {})", n,
                             s.name, i < s.with_meta && i % 2 == 0 ? "'X-T4'" : "''",
                             i < s.with_meta && i % 2 == 1 ? "1.5" : "NULL"));
    }
    exec("INSERT INTO settings VALUES ('metadata_catchup_done:Asked', '1')");
    // The batch is paused, not running, and still keeps its source out of the offer.
    state.batches->batch.with([](BatchState& b) {
        b.status = BatchStatus::paused;
        b.name = "Busy";
    });
    EXPECT_EQ(source_metadata_catchup(state),
              json({{"ok", true}, {"sources", {{{"name", "Four"}, {"photos", 100}, {"withMeta", 4}}}}}));
}

TEST_F(SourceScope, AMetadataPassIsMarkedAndQueuedOnce) {
    hold_queue();
    exec("INSERT INTO catalogs (name, path, kind) VALUES ('Birds', '/b', 'folder'), ('Lib', '', 'apple'), "
         "('cat', '/c.lrcat', 'lightroom')");
    // Sends the body through the decoder first, so the service gets its input in the form a
    // decoded request has.
    auto ask = [&](json body) {
        auto b = decode_source_metadata_body(body);
        EXPECT_TRUE(b) << body.dump();
        return source_metadata(state, *b);
    };
    EXPECT_EQ(ask({{"name", "cat"}}), refusal("not_a_local_source"));
    // The name is matched exactly; a leading space is not trimmed away.
    EXPECT_EQ(ask({{"name", " Birds"}}), refusal("unknown_source"));
    // A refused request must leave no marker, because the marker stops the catch-up offer for that
    // source.
    EXPECT_EQ(setting("metadata_catchup_done:cat"), "");

    const json body = {{"name", "Birds"}, {"selection", {{"nodes", {"d:x"}}}},
                       {"chain", {{"id", "c1"}, {"step", 1}, {"of", 2}}}};
    EXPECT_EQ(ask(body), json({{"ok", true}, {"name", "Birds"}, {"queued", true}}));
    // The repeat gets the same reply as the first request, but the queue size checked below stays
    // at one.
    EXPECT_EQ(ask(body), json({{"ok", true}, {"name", "Birds"}, {"queued", true}}));
    EXPECT_EQ(setting("metadata_catchup_done:Birds"), "1");
    // Copies the entries out inside the callback, so the assertions work on a snapshot and not on
    // the shared queue.
    auto q = state.batches->batch_queue.with([](const auto& q) { return std::vector<QueueEntry>(q.begin(), q.end()); });
    ASSERT_EQ(q.size(), 1u);
    EXPECT_EQ(q[0].kind, "metadata");
    EXPECT_EQ(q[0].label, "Birds");
    ASSERT_TRUE(q[0].chain);
    EXPECT_EQ(q[0].chain->id, "c1");
    // get_if returns null when the entry holds another kind of work, hence the fatal check before
    // it is dereferenced.
    const auto* work = std::get_if<MetadataRefresh>(&q[0].work);
    ASSERT_NE(work, nullptr);
    EXPECT_EQ(work->catalog, "Birds");
    EXPECT_EQ(work->source_kind, "folder");

    // With the Photos library switched off, folders still go.
    state.batches->switches.apple.set(false);
    EXPECT_EQ(ask({{"name", "Lib"}}), refusal("apple_import_disabled"));
    EXPECT_EQ(setting("metadata_catchup_done:Lib"), "");
    // A missing name, a name that is not a string, and a selection that is an array instead of an
    // object are all rejected by the decoder.
    for (const char* bad : {R"({})", R"({"name": 1})", R"({"name": "B", "selection": []})"})
        EXPECT_FALSE(decode_source_metadata_body(json::parse(bad))) << bad;
}

TEST_F(SourceScope, OverHttp) {
    auto served = quillo_test::serve_routes(state);
    // Fatal, since without a port no request below could reach the server.
    ASSERT_NE(served.port, 0);
    quillo_test::Client client(served.port);
    file("a.jpg");
    exec(fmt::format("INSERT INTO catalogs (name, path, kind) VALUES ('Kenya', '{}', 'folder')", root.string()));

    auto t = client.request("GET", "/source/scope/tree?name=Kenya");
    EXPECT_EQ(t.status, 200);
    EXPECT_EQ(t.header("content-type"), "application/json");
    EXPECT_EQ(json::parse(t.body)["total"], 1);
    // The missing query name is answered with 400, while the POST below, whose JSON parses but
    // lacks the name, gets 422.
    EXPECT_EQ(client.request("GET", "/source/scope/tree").status, 400);
    auto c = client.request("GET", "/source/metadata/catchup");
    // The only source here is a folder with no image rows, so the offer is an empty array and not
    // an error.
    EXPECT_EQ(json::parse(c.body), json({{"ok", true}, {"sources", json::array()}}));
    EXPECT_EQ(client.request("POST", "/source/metadata", {"Content-Type: application/json"}, "{}").status, 422);
}

}  // namespace
