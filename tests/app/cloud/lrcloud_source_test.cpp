// Adding the cloud catalog as a source and queueing its scans, against the
// stand-in service over a real migrated database and the real batch queue.
#include "app/cloud/source_add.h"

#include <gtest/gtest.h>

#include "app/batch/dispatch.h"
#include "app/cloud/cloud_state.h"
#include "app/cloud/lrcloud_stand_in.h"
#include "app/platform/secret_store.h"
#include "app/sources/add.h"
#include "app/sources/scan_request.h"
#include "app/wiring/state.h"
#include "core/db/duckdb.h"
#include "support/test_support.h"
#include "tests/app/analysis/ingest_support.h"

namespace {

using namespace quillo_tauri::server;
namespace lrs = quillo_tauri::server::lrcloud_source;
namespace db = quillo_core::db;
using quillo_test::LrCloudStandIn;
using Reply = LrCloudStandIn::Reply;
using Json = nlohmann::json;

// Gives the same token whatever its argument, so no test here makes a sign-in request and the
// recorded requests are those of the catalog calls alone.
struct FixedTokens : quillo_tauri::lrcloud::TokenSource {
    quillo_core::lrcloud::ApiResult<std::string> access_token(bool) override { return std::string("tok"); }
};

struct LrCloudSource : ::testing::Test {
    quillo_test::TempDir tmp;
    LrCloudStandIn server;
    ServerState state;

    void SetUp() override {
        state = quillo_test::open_ingest_state(tmp.path());
        // The registered scan runner holds this very slice.
        state.lrcloud->connected.set(true);
        // The base address already ends in "/v2", which is why the scripted routes are named
        // "/v2/catalog". The override also carries its own client id, so the environment is not
        // needed for one.
        state.lrcloud->test_override.set(
            lrs::ClientOverride{server.base() + "/v2", "standin-client", std::make_shared<FixedTokens>()});
        // The last scripted reply repeats, so this single entry answers every lookup with cat-A
        // until a test calls on() again for the same target.
        server.on("GET", "/v2/catalog", {Reply::ok(R"({"id":"cat-A"})")});
        // An active batch holds the queue, so queued scans stay in view.
        state.batches->batch.with([](BatchState& b) {
            b.status = BatchStatus::running;
            b.kind = "folder";
            b.name = "holder";
            b.seq = 999;
        });
    }

    // Copies the entries out inside with(), so callers can walk them after the call has ended
    // without touching the shared deque.
    std::vector<QueueEntry> queue() {
        return state.batches->batch_queue.with([](const std::deque<QueueEntry>& q) {
            return std::vector<QueueEntry>(q.begin(), q.end());
        });
    }
    // The cloud scans waiting, as (source, albums).
    std::vector<LrCloudScan> queued_scans() {
        // Work of other types is skipped. Each scan found must also carry the kind "lrcloud" and
        // its source name as label, so every test that reads the queue checks both.
        std::vector<LrCloudScan> out;
        for (auto& e : queue())
            if (auto* s = std::get_if<LrCloudScan>(&e.work)) {
                EXPECT_EQ(e.kind, "lrcloud");
                EXPECT_EQ(e.label, s->source);
                out.push_back(*s);
            }
        return out;
    }
    void clear_queue() { state.batches->batch_queue.with([](std::deque<QueueEntry>& q) { q.clear(); }); }
    // Returns "<null>" when the query gives no value, which lets a test compare a cleared column
    // as plain text. The writer is held for this call only.
    std::string str(const std::string& sql, const db::Params& p = {}) {
        auto w = state.writer->lock();
        auto r = w->query_str(sql, p);
        EXPECT_TRUE(r) << sql;
        return r && *r ? **r : std::string("<null>");
    }
    // A query without a value gives -1, which no COUNT(*) can equal, so it cannot pass for an
    // empty table.
    std::int64_t count(const std::string& sql) {
        auto w = state.writer->lock();
        return w->query_i64(sql)->value_or(-1);
    }
    // The optional keeps two inputs apart: nullopt sends no album list at all, while an empty
    // vector sends a list with nothing in it.
    Json add(std::optional<std::vector<std::string>> albums) {
        source::SourceAddBody body;
        body.kind = "lrcloud";
        body.albums = std::move(albums);
        return source::add_source(state, body);
    }
    Json scan(const std::string& name, bool whole, std::vector<std::string> selection) {
        source::SourceScanBody body;
        body.name = name;
        body.whole = whole;
        body.selection = std::move(selection);
        return source::handle_source_scan(state, body);
    }
};

}  // namespace

TEST_F(LrCloudSource, AddRegistersOneRowPerCloudCatalogAndQueuesItsScan) {
    // Added twice for the same catalog: one row, the scope replaced, then
    // cleared by an empty album list.
    EXPECT_EQ(add(std::vector<std::string>{"al-2", "al-1"}),
              (Json{{"ok", true}, {"name", "Lightroom cloud"}, {"queued", true}}));
    EXPECT_EQ(str("SELECT import_scope FROM catalogs WHERE name = 'Lightroom cloud'"), R"(["al-2","al-1"])");
    // The path is empty for a cloud source, so the joined text has two bars side by side: "cat-A"
    // + "|" + "" + "|" + "lrcloud".
    EXPECT_EQ(str("SELECT provider_ref || '|' || path || '|' || kind FROM catalogs WHERE name = 'Lightroom cloud'"),
              "cat-A||lrcloud");
    EXPECT_EQ(add(std::vector<std::string>{}), (Json{{"ok", true}, {"name", "Lightroom cloud"}, {"queued", true}}));
    EXPECT_EQ(count("SELECT COUNT(*) FROM catalogs WHERE kind = 'lrcloud'"), 1);
    EXPECT_EQ(str("SELECT import_scope FROM catalogs WHERE name = 'Lightroom cloud'"), "<null>");
    auto scans = queued_scans();
    // Asserted, not just expected, because the next lines index both entries.
    ASSERT_EQ(scans.size(), 2u);
    // The ids keep the order they were given in, "al-2" before "al-1"; they are not sorted.
    EXPECT_EQ(scans[0].albums, (Albums{{"al-2", "al-1"}}));
    // No album list means the whole catalog. The first scan keeps the albums it was queued with,
    // although the stored scope has been cleared since.
    EXPECT_EQ(scans[1].albums, std::nullopt);
    // The same scan asked again waits once.
    EXPECT_EQ(add(std::nullopt)["queued"], true);
    // The call reports queued as true, yet the count stays at 2: an equal scan for this source was
    // already waiting.
    EXPECT_EQ(queued_scans().size(), 2u);

    // Another account's catalog gets the next free name.
    server.on("GET", "/v2/catalog", {Reply::ok(R"({"id":"cat-B"})")});
    // The row is matched by the catalog id the service reports, not by the display name, so cat-B
    // cannot take over the row of cat-A.
    EXPECT_EQ(add(std::nullopt)["name"], "Lightroom cloud (2)");
    EXPECT_EQ(str("SELECT provider_ref FROM catalogs WHERE name = 'Lightroom cloud (2)'"), "cat-B");
}

TEST_F(LrCloudSource, AddRefusalsStoreAndQueueNothing) {
    struct Case {
        const char* name;
        bool connected;
        bool configured;
        std::vector<Reply> catalog;
        const char* error;
        bool still_connected;
    };
    // A 401 means signing in again and is the one reply that clears the connected flag. Both 403
    // and 404 read as not entitled. A 500, an answer without an id and a dropped connection all
    // read as network trouble and leave the sign-in alone.
    const std::vector<Case> cases = {
        {"not connected", false, true, {Reply::ok(R"({"id":"cat-A"})")}, "lrcloud_not_connected", false},
        {"sign-in lost", true, true, {Reply::status_of(401)}, "lrcloud_reauth_required", false},
        {"not entitled", true, true,
         {Reply::status_of(403, R"({"code":"1003","description":"no entitlement"})")}, "lrcloud_not_entitled", true},
        {"no catalog", true, true, {Reply::status_of(404)}, "lrcloud_not_entitled", true},
        {"server error", true, true, {Reply::status_of(500)}, "lrcloud_network", true},
        {"catalog without id", true, true, {Reply::ok(R"({"name":"x"})")}, "lrcloud_network", true},
        {"dropped", true, true, {Reply::dropped()}, "lrcloud_network", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Set anew for each case, since the state is shared and the 401 case leaves the flag off.
        state.lrcloud->connected.set(c.connected);
        server.on("GET", "/v2/catalog", c.catalog);
        const Json got = add(std::vector<std::string>{"al-1"});
        EXPECT_EQ(got["ok"], false);
        EXPECT_EQ(got["error"], c.error) << got.dump();
        EXPECT_EQ(state.lrcloud->connected.get(), c.still_connected);
        // Checked after every case, so a row left by one refusal shows up under that case's name.
        EXPECT_EQ(count("SELECT COUNT(*) FROM catalogs WHERE kind = 'lrcloud'"), 0);
        EXPECT_TRUE(queue().empty());
    }
    // No client id configured and no override: nothing can be asked.
    state.lrcloud->connected.set(true);
    // The override has to go too, because it supplies a client id by itself.
    state.lrcloud->test_override.set(std::nullopt);
    quillo_test::ScopedEnv no_id{"QUILLO_ADOBE_CLIENT_ID", nullptr};
    EXPECT_EQ(add(std::nullopt), (Json{{"ok", false}, {"error", "lrcloud_not_configured"}}));
}

TEST_F(LrCloudSource, AddWithTheImportSwitchOffAsksNothing) {
    state.batches->switches.lrcloud.set(false);
    EXPECT_EQ(add(std::nullopt), (Json{{"ok", false}, {"error", "lrcloud_import_disabled"}}));
    // The account is connected and the route would answer, so the empty record shows that the
    // switch is tested before any request goes out.
    EXPECT_TRUE(server.requests().empty());
    EXPECT_TRUE(queue().empty());
}

TEST_F(LrCloudSource, AddReportsARowItCouldNotSave) {
    // The table refuses writes: no scan may run for a source without a row.
    {
        // The inner block gives the writer back before add() is called.
        auto w = state.writer->lock();
        ASSERT_TRUE(w->exec("CREATE TABLE catalogs_saved AS SELECT * FROM catalogs"));
        ASSERT_TRUE(w->exec("DROP TABLE catalogs"));
    }
    // The catalog lookup still succeeds here, so the error comes from storing the row, and the
    // scan must not be queued ahead of that step.
    EXPECT_EQ(add(std::nullopt), (Json{{"ok", false}, {"error", "source_not_saved"}}));
    EXPECT_TRUE(queue().empty());
}

TEST_F(LrCloudSource, RescanChoosesItsAlbums) {
    // Stores the scope the first cases rely on and makes the one catalog request that the end of
    // the test counts.
    ASSERT_EQ(add(std::vector<std::string>{"s-1", "s-2"})["ok"], true);
    struct Case {
        const char* name;
        bool whole;
        std::vector<std::string> selection;
        std::optional<std::string> stored_before;  // written before the rescan; none: as left
        // Three meanings: nullopt is the whole catalog, an empty list is no album at all, and a
        // filled list is just those albums.
        Albums albums;
        std::string stored_after;
    };
    // The order matters, as all cases work on one row. Prefixes are stripped repeatedly and empty
    // results dropped: "ALBUM:a-1", "a-2", "ALBUM:", "ALBUM:ALBUM:a-3" become a-1, a-2, a-3. The
    // whole-catalog case erases the scope, so it must follow those that expect s-1 and s-2.
    const std::vector<Case> cases = {
        {"stored scope repeated", false, {}, std::nullopt, Albums{{"s-1", "s-2"}}, R"(["s-1","s-2"])"},
        {"selection used once", false, {"ALBUM:a-1", "a-2", "ALBUM:", "ALBUM:ALBUM:a-3"}, std::nullopt,
         Albums{{"a-1", "a-2", "a-3"}}, R"(["s-1","s-2"])"},
        {"only empty prefixes: no album", false, {"ALBUM:", "ALBUM:ALBUM:"}, std::nullopt,
         Albums{std::vector<std::string>{}}, R"(["s-1","s-2"])"},
        {"whole wins over a selection and clears the scope", true, {"ALBUM:a-1"}, std::nullopt, std::nullopt,
         "<null>"},
        {"stored empty array: whole catalog", false, {}, "[]", std::nullopt, "[]"},
        {"stored unreadable text: whole catalog", false, {}, "[\"x\"", std::nullopt, "[\"x\""},
        {"stored non-text entries: whole catalog", false, {}, "[1,2]", std::nullopt, "[1,2]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Without this the scan of the previous case would still wait, and the count of one below
        // would fail.
        clear_queue();
        if (c.stored_before) {
            auto w = state.writer->lock();
            ASSERT_TRUE(w->execute("UPDATE catalogs SET import_scope = ? WHERE name = 'Lightroom cloud'",
                                   db::params(*c.stored_before)));
        }
        EXPECT_EQ(scan("Lightroom cloud", c.whole, c.selection),
                  (Json{{"ok", true}, {"name", "Lightroom cloud"}, {"queued", true}}));
        auto scans = queued_scans();
        ASSERT_EQ(scans.size(), 1u);
        EXPECT_EQ(scans[0].source, "Lightroom cloud");
        EXPECT_EQ(scans[0].albums, c.albums);
        // A selection is used for one scan and leaves the scope as stored. Unreadable text also
        // stays in the column untouched; it is merely read as no scope.
        EXPECT_EQ(str("SELECT import_scope FROM catalogs WHERE name = 'Lightroom cloud'"), c.stored_after);
    }
    // A rescan asks nothing of the service.
    EXPECT_EQ(server.requests_to("/v2/catalog").size(), 1u);
}
