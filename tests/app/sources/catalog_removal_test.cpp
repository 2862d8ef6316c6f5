// Removing a whole source on a real server state: every table keyed by the
// source loses its rows, the other source keeps all of its own.
#include "app/sources/catalog_removal.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/format.h>

#include "app/analysis/identify_session.h"
#include "app/batch/plugin_link.h"
#include "app/images/thumb_cache.h"
#include "app/runtime/gates.h"
#include "app/runtime/plugin_state.h"
#include "app/sources/sources_context.h"
#include "core/support/applog.h"
#include "core/support/atomic_file.h"
#include "support/test_support.h"
#include "tests/app/bridge/heartbeat_now.h"
#include "tests/app/analysis/ingest_support.h"
#include "tests/app/http/test_client.h"
#include "tests/app/http/test_server.h"
#include "tests/app/sources/source_rows.h"

namespace {

using namespace quillo_tauri::server;
namespace fs = std::filesystem;

using quillo_test::source_rows::Keyed;
using quillo_test::source_rows::kKeyed;

// A real server state on a temporary database. db and rows are built from state, so they have to
// be declared after it.
struct CatalogRemovalTest : ::testing::Test {
    quillo_test::IsolatedHome home;
    quillo_test::TempDir tmp;
    ServerState state;
    quillo_test::IngestDb db{state};
    quillo_test::source_rows::SourceRows rows{state, db};

    // Assigns into the existing object, so db and rows, already built from it, work on the opened
    // state.
    void SetUp() override { state = quillo_test::open_ingest_state(tmp.path()); }
    void seed(const std::string& src, int photos) { rows.seed(src, photos); }
    std::int64_t keyed(const Keyed& k, const std::string& src) { return rows.keyed(k, src); }
    std::size_t thumbs(const std::string& src, int photos) { return rows.thumbs(src, photos); }
};

TEST_F(CatalogRemovalTest, RemovesEveryRowOfTheSourceAndNothingOfAnother) {
    seed("O'Hara", 300);
    seed("Other", 40);
    // A photo of the other source filed under the removed source's session
    // goes with that session.
    db.exec("INSERT INTO images (lr_id, catalog, session_id) VALUES ('Other:in-ohara-session', 'Other', "
            "(SELECT id FROM sessions WHERE catalog = 'O''Hara'))");
    // Gives that photo one box, so it adds one image and one detection to the other source's
    // counts.
    db.exec("INSERT INTO detections (image_id, state) SELECT id, 'validated' FROM images WHERE lr_id = 'Other:in-ohara-session'");
    std::map<std::string, std::int64_t> other_before;
    // Taken after the extra photo was added, so the baseline includes the one photo and one box
    // that the removal is expected to take.
    for (const auto& k : kKeyed) other_before[k.table] = keyed(k, "Other");
    // The plug-in has the removed catalog open.
    quillo_test::set_reported_name(state, std::string("O'Hara"));
    quillo_test::set_reported_path(state, std::string("/x/O'Hara.lrcat"));
    note_plugin_seen(state);
    quillo_test::plugin_heartbeat(state, std::string("O'Hara"));
    // Checked before the removal; otherwise the disconnected state expected afterwards could have
    // been there from the start.
    ASSERT_TRUE(lr_is_connected(state));

    const auto out = catalog_remove(state, "O'Hara");
    ASSERT_TRUE(out.value("ok", false)) << out.dump();
    // 300 of its own photos plus the one filed under its session.
    EXPECT_EQ(out["images"], 301);
    // The boxes the first prune took; the box of the other source's photo
    // goes with the orphan sweep once that photo is gone.
    EXPECT_EQ(out["detections"], 600);

    for (const auto& k : kKeyed) {
        EXPECT_EQ(keyed(k, "O'Hara"), 0) << k.table;
        // Only images and detections may drop, by one each; every other table of the other source
        // keeps its full count.
        const std::int64_t expect = other_before[k.table] - (std::string_view(k.table) == "images"       ? 1
                                                             : std::string_view(k.table) == "detections" ? 1
                                                                                                         : 0);
        EXPECT_EQ(keyed(k, "Other"), expect) << k.table;
    }
    EXPECT_EQ(db.count("SELECT COUNT(*) FROM detections WHERE image_id NOT IN (SELECT id FROM images)"), 0);
    EXPECT_EQ(db.count("SELECT COUNT(*) FROM changes WHERE kind = 'catalog_removed' AND catalog = 'O''Hara'"), 1);
    EXPECT_EQ(thumbs("O'Hara", 300), 0u);
    // Two thumbnails for each of the 40 seeded photos.
    EXPECT_EQ(thumbs("Other", 40), 80u);
    EXPECT_FALSE(lr_is_connected(state)) << "the removed catalog no longer counts as open";
    // The progress shown while removing must be switched off again once the call returns.
    EXPECT_FALSE(state.gates->removal_progress.get().active);
}

TEST_F(CatalogRemovalTest, UnknownAndEmptySources) {
    seed("Other", 3);
    struct Case {
        const char* name;
        bool ok;
        const char* error;
    };
    // A source with a catalog row and a session but no photos is still known, so its removal
    // succeeds with zero counts.
    db.exec("INSERT INTO catalogs (name, path, kind) VALUES ('Empty', '/e', 'folder')");
    db.exec("INSERT INTO sessions (catalog, source) VALUES ('Empty', 'folder_scan')");
    // The name with the quotes would match every row if it were pasted into the SQL text. It has
    // to be treated as a plain name that no source has.
    const Case cases[] = {
        {"Nobody", false, "unknown_source"},
        {"other", false, "unknown_source"},  // names are exact
        {"Other' OR '1'='1", false, "unknown_source"},
        {"Empty", true, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto out = catalog_remove(state, c.name);
        EXPECT_EQ(out.value("ok", true), c.ok) << out.dump();
        if (!c.ok) {
            EXPECT_EQ(out.value("error", ""), c.error);
        } else {
            EXPECT_EQ(out["images"], 0);
            EXPECT_EQ(out["detections"], 0);
        }
        // After each case the other source still has its 3 photos and, at two boxes each, 6
        // detections.
        EXPECT_EQ(keyed(kKeyed[0], "Other"), 3);
        EXPECT_EQ(keyed(kKeyed[1], "Other"), 6);
    }
    EXPECT_EQ(db.count("SELECT COUNT(*) FROM sessions WHERE catalog = 'Empty'"), 0);
    EXPECT_EQ(db.count("SELECT COUNT(*) FROM catalogs WHERE name = 'Empty'"), 0);
    // Four calls but one change row: a refused removal records nothing.
    EXPECT_EQ(db.count("SELECT COUNT(*) FROM changes WHERE kind = 'catalog_removed'"), 1);
}

// A removal the database refuses answers the route's own text; the
// database's text, which names its tables, goes to the durable log.
TEST_F(CatalogRemovalTest, AFailureAnswersItsCodeAndLogsTheDatabasesText) {
    // The first fault adds a row that refers to the source's catalogs entry, so the foreign key
    // stops its deletion. The second drops a table that the look-up needs.
    const struct {
        const char* what;
        const char* fault;  // what makes the database refuse
        const char* named;  // what its text names
    } cases[] = {
        // In this order: the second case keeps the first one's fault.
        {"the removal itself", "CREATE TABLE pin (name VARCHAR REFERENCES catalogs (name)); INSERT INTO pin VALUES ('Src')",
         "catalogs"},
        {"the look-up of what is stored", "DROP TABLE keyword_live_marks", "keyword_live_marks"},
    };
    seed("Src", 2);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        db.exec(c.fault);
        const auto out = catalog_remove(state, "Src");
        // The whole answer is compared, so any database text added to it would fail the test.
        EXPECT_EQ(out, (nlohmann::json{{"ok", false}, {"error", "removal_failed"}}));
        const auto log = quillo_core::read_file(*quillo_core::applog::log_path()).value_or("");
        // Searches from the end, because in the second case the log still holds the first case's
        // failure.
        const auto at = log.rfind("catalog remove \"Src\" FAILED: ");
        ASSERT_NE(at, std::string::npos) << log;
        // Cut at the line end, so the table name has to stand in the same entry as the failure.
        const std::string line = log.substr(at, log.find('\n', at) - at);
        EXPECT_NE(line.find(c.named), std::string::npos) << line;
        // A failed removal must also clear the progress, or it would go on being shown as running.
        EXPECT_FALSE(state.gates->removal_progress.get().active);
    }
}

TEST_F(CatalogRemovalTest, OverHttp) {
    seed("O'Hara", 2);
    auto served = quillo_test::serve_routes(state);
    ASSERT_NE(served.port, 0);
    quillo_test::Client client(served.port);
    const std::vector<std::string> json_type{"Content-Type: application/json"};
    struct Case {
        const char* body;
        int status;
        const char* answer;  // the JSON answer of a 200
    };
    // The order matters: the first successful removal takes the source away, so the same body sent
    // again gets unknown_source. JSON with a missing, mistyped or repeated name is a 422, text
    // that is not JSON a 400, and a refusal by the removal itself a 200 with ok false.
    const Case cases[] = {
        {R"({"name": 3})", 422, ""},
        {R"({})", 422, ""},
        {R"({"name": "O'Hara", "name": "x"})", 422, ""},
        {R"({"name": "O'Hara",)", 400, ""},
        {R"({"name": "Nobody"})", 200, R"({"ok": false, "error": "unknown_source"})"},
        {R"({"name": "O'Hara"})", 200, R"({"ok": true, "images": 2, "detections": 4})"},
        {R"({"name": "O'Hara"})", 200, R"({"ok": false, "error": "unknown_source"})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        auto r = client.request("POST", "/catalog/remove", json_type, c.body);
        EXPECT_EQ(r.status, c.status) << r.body;
        // The bodies of the 4xx answers are not compared, only their status.
        if (c.status == 200) {
            EXPECT_EQ(nlohmann::json::parse(r.body), nlohmann::json::parse(c.answer));
        }
    }
    // Stops the server before the fixture tears down the state it is serving.
    served.server->stop();
}

}  // namespace
