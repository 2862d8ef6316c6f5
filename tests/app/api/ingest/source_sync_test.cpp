// A host asking for a source sync or a photo's file write instead of
// pushing frames, over HTTP.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "app/batch/batch_state.h"
#include "app/batch/plugin_link.h"
#include "app/runtime/plugin_state.h"
#include "tests/app/api/v1_fixture.h"

namespace {

using nlohmann::json;
using quillo_test::v1api::expect_api_error;
using quillo_test::v1api::V1Fixture;
using namespace quillo_tauri::server;

// The tests talk HTTP to the running server, but set up the plug-in's heartbeat, the switches and
// the database rows directly in the same process, so no Lightroom is needed.
struct SourceSync : V1Fixture {
    // The id goes into the path unescaped, so a test's catalog names must be plain URL text. An
    // empty body is the usual call.
    quillo_test::Reply sync(const std::string& id, const std::string& body = "") {
        quillo_test::Client c(port);
        return c.request("POST", "/v1/sources/" + id + "/sync", auth(), body);
    }
    // The plug-in's last heartbeat `age` seconds ago, with `catalog` open.
    void heartbeat(std::uint64_t age, const std::string& catalog) {
        {
            // The lock ends with this block, so note_lr_catalog runs without heartbeat_mu held.
            std::lock_guard lock(state.plugin->heartbeat_mu);
            state.plugin->lr_heartbeat_at = bridge::unix_now() - age;
        }
        note_lr_catalog(state, catalog, std::nullopt);
    }
    // Counts the rows of all photos, so a test expecting 1 must be the only source of pending
    // writes.
    std::int64_t count_pending() { return query_i64("SELECT COUNT(*) FROM file_sync_pending"); }
    void direct(bool on) { state.batches->switches.lr_direct_analysis.set(on); }
    // Checks the part shared by every refusal, then hands back the part that differs. If details
    // lacks a reason, the empty string makes the caller's comparison fail.
    std::string reason_of(const quillo_test::Reply& r) {
        expect_api_error(r, 409, "cannot_sync", "Quillo cannot update this source by itself: send the frames");
        return body_of(r)["error"]["details"].value("reason", "");
    }
};

// The steps build on each other: the heartbeat, the switch and the files on disk left by one step
// decide the answer of the next.
TEST_F(SourceSync, OnlyALightroomCatalogSyncsByItself) {
    namespace fs = std::filesystem;
    // Only the path exists at first. The file is created further down, so that the same row can be
    // refused before and accepted after.
    const fs::path cat = tmp / "Cat.lrcat";
    exec("INSERT INTO catalogs (name, path, kind) VALUES ('Shots', '/srv/shots', 'folder'), "
         "('Vt', NULL, 'vantor'), ('Lib', '/p', 'apple'), ('Cat', '" + cat.string() + "', 'lightroom'), "
         "('Old', NULL, NULL)");
    EXPECT_EQ(reason_of(sync("Shots")), "folder_needs_user_activation");
    EXPECT_EQ(reason_of(sync("Vt")), "vantor_owned");
    EXPECT_EQ(reason_of(sync("Lib")), "not_a_lightroom_catalog");
    // The plug-in is silent (31 s), or has another catalog open.
    heartbeat(31, "Cat");
    // With direct reading off, only the plug-in could serve the sync, so its silence is the reason
    // given.
    direct(false);
    EXPECT_EQ(reason_of(sync("Cat")), "lightroom_closed");
    // The heartbeat is recent now, which leaves the other open catalog as the cause.
    heartbeat(10, "Other");
    EXPECT_EQ(reason_of(sync("Cat")), "lightroom_closed");
    // A row without a kind is a Lightroom Classic catalog; without a path
    // it has no previews to read.
    direct(true);
    // The plug-in still reports "Other", yet the reason changes, because the direct route is now
    // open and is what fails.
    EXPECT_EQ(reason_of(sync("Old")), "no_readable_previews");
    EXPECT_EQ(reason_of(sync("Cat")), "no_readable_previews");
    // The catalog and its previews database, as Lightroom lays them out.
    std::ofstream(cat) << "x";
    // The folder name is the catalog's file stem followed by " Previews.lrdata", beside the
    // catalog.
    fs::create_directories(tmp / "Cat Previews.lrdata");
    const std::string db = (tmp / "Cat Previews.lrdata" / "previews.db").string();
    // Needs the sqlite3 command. The inner quotes hold the path together in the shell, since it
    // contains a space. One empty table is enough for the sync to be accepted.
    ASSERT_EQ(std::system(("sqlite3 '" + db + "' 'CREATE TABLE t (x)'").c_str()), 0);
    auto r = sync("Cat");
    ASSERT_EQ(r.status, 202) << r.body;
    EXPECT_EQ(body_of(r)["via"], "lrcat_direct");
    expect_api_error(sync("Nope"), 404, "source_not_found", "no catalog with this id");
}

// The catalog has no path, so the plug-in is the only way to sync it.
TEST_F(SourceSync, TheSameWaitingSyncIsQueuedOnce) {
    exec("INSERT INTO catalogs (name, path, kind) VALUES ('Cat', NULL, 'lightroom')");
    heartbeat(10, "Cat");
    // Another batch runs, so the sync waits in the queue.
    state.batches->batch.with([](BatchState& b) { b.status = BatchStatus::running; });
    auto first = sync("Cat");
    ASSERT_EQ(first.status, 202) << first.body;
    const auto j = body_of(first);
    // Comparing the text pins the exact set of members. The queue id cannot be known beforehand,
    // so it is taken from the answer and checked on its own below.
    EXPECT_EQ(first.body, json({{"id", "Cat"}, {"queueId", j["queueId"]}, {"scope", "new"},
                                {"via", "lightroom_plugin"}})
                              .dump());
    EXPECT_GT(j["queueId"].get<std::uint64_t>(), 0u);
    // The ids a host lists change nothing: the whole source is synced.
    auto second = sync("Cat", R"({"photo_ids": ["a", "b"]})");
    ASSERT_EQ(second.status, 202) << second.body;
    // The same queue id despite a different body shows that the second request joined the waiting
    // entry.
    EXPECT_EQ(body_of(second)["queueId"], j["queueId"]);
    state.batches->batch.with([](BatchState& b) { b.status = BatchStatus::idle; });
}

// A folder source is refused with 409 once its body has been read, so 400 or 409 tells whether the
// body itself was accepted.
TEST_F(SourceSync, BadBodies) {
    exec("INSERT INTO catalogs (name, path, kind) VALUES ('Shots', '/srv/shots', 'folder')");
    // In order: a member of the wrong type, an element of the wrong type, cut-off JSON, a repeated
    // key, and a top level that is not an object.
    for (const char* body : {R"({"photo_ids": 3})", R"({"photo_ids": [1]})", "[", R"({"a": 1, "a": 2})", "[]"}) {
        SCOPED_TRACE(body);
        auto r = sync("Shots", body);
        EXPECT_EQ(r.status, 400) << r.body;
        EXPECT_EQ(body_of(r)["error"]["code"], "bad_json");
    }
    // Blank bodies read as no members.
    EXPECT_EQ(sync("Shots", " \t\r\n\f").status, 409);
    // A null list counts as absent, and unknown members are ignored.
    EXPECT_EQ(sync("Shots", R"({"photo_ids": null, "other": 1})").status, 409);
}

TEST_F(SourceSync, FileSyncOfAPhoto) {
    exec("INSERT INTO catalogs (name, path, kind) VALUES ('Cat', '/nowhere/Cat.lrcat', 'lightroom')");
    exec("INSERT INTO images (lr_id, catalog, lr_path) VALUES ('lr1', 'Cat', '/nowhere/a.jpg')");
    // Automatic writing is off in the settings, yet auto is expected to be true below for a photo
    // whose target is Lightroom.
    exec("INSERT OR REPLACE INTO settings VALUES ('auto_write_keywords', '0')");
    auto r = get("/v1/photos/lr1/file-sync");
    ASSERT_EQ(r.status, 200) << r.body;
    const auto j = body_of(r);
    EXPECT_EQ(j["photoId"], "lr1");
    EXPECT_EQ(j["fileSync"]["target"], "lightroom");
    EXPECT_EQ(j["fileSync"]["auto"], true);
    expect_api_error(get("/v1/photos/none/file-sync"), 404, "photo_not_found", "no photo with this id");
    quillo_test::Client c(port);
    expect_api_error(c.request("POST", "/v1/photos/none/send-metadata", auth()), 404, "photo_not_found",
                     "no photo with this id");
}

TEST_F(SourceSync, SendingToAFileThatCannotBeReachedLeavesAWrite) {
    exec("INSERT INTO catalogs (name, path, kind) VALUES ('Shots', '/unmounted/vol', 'folder')");
    exec("INSERT INTO images (lr_id, catalog, lr_path) VALUES ('fp:gone', 'Shots', '/unmounted/vol/a.NEF')");
    // The image's id is assigned by the database, so the detection finds it through lr_id.
    exec("INSERT INTO detections (image_id, state, validated_species) SELECT id, 'validated', 'Vulpes vulpes' "
         "FROM images WHERE lr_id = 'fp:gone'");
    quillo_test::Client c(port);
    auto r = c.request("POST", "/v1/photos/fp:gone/send-metadata", auth());
    // An unreachable file is no error to the caller: the answer is 200 and the state says that the
    // write is still to come.
    ASSERT_EQ(r.status, 200) << r.body;
    const auto j = body_of(r);
    EXPECT_EQ(j["photoId"], "fp:gone");
    EXPECT_EQ(j["fileSync"]["pending"], true) << r.body;
    EXPECT_EQ(j["fileSync"]["available"], false) << r.body;
    // The waiting write is also a row in the database, not only a flag in the answer.
    EXPECT_EQ(count_pending(), 1);
}

}  // namespace
