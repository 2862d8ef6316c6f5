// The source list, the removal progress, the preview coverage and the
// relink of a catalog, over HTTP.
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>

#include <gtest/gtest.h>

#include "app/analysis/identify_session.h"
#include "app/bridge/catalog_routes.h"
#include "app/runtime/gates.h"
#include "core/sources/source_health.h"
#include "core/support/applog.h"
#include "core/support/atomic_file.h"
#include "tests/app/bridge/bridge_http.h"
#include "tests/app/bridge/heartbeat_now.h"
#include "tests/support/test_support.h"

namespace {

using nlohmann::json;
namespace fs = std::filesystem;
using quillo_core::source_health::Reachability;
using quillo_tauri::server::bridge::coverage_percent;

// Builds the object the list route is expected to give for one source. `path` and `scanned` are
// json rather than string and bool because null is a valid answer for both: no stored path, and a
// kind for which being scanned has no meaning.
json row(const std::string& name, json path, std::int64_t images, const std::string& kind, bool active,
         bool reachable, json scanned, bool importable) {
    return {{"name", name},           {"path", std::move(path)}, {"images", images},
            {"kind", kind},           {"active", active},        {"reachable", reachable},
            {"scanned", std::move(scanned)}, {"importable", importable}};
}

// Joins the HTTP fixture to gtest. The probe callback installed in SetUp fills `probed` and the
// tests read it back, so both sides take `probed_mu`. Tests write database rows first, then call
// serve(), then send requests; `client` is empty until serve() has run.
struct CatalogRoutesTest : quillo_test::BridgeHttp, ::testing::Test {
    std::mutex probed_mu;
    std::set<std::string> probed;

    void SetUp() override {
        // Running `sqlite3 -version` shows whether the tool is there: nullopt means nothing is
        // missing, otherwise the macro gets the message to report.
        QUILLO_NEED_FIXTURES(quillo_test::command_output({"sqlite3", "-version"})
                                 ? std::nullopt
                                 : std::optional<std::string>("missing the sqlite3 command-line tool: run scripts/bootstrap"));
        // Every probe the list starts is recorded, so that a source that
        // needs none shows when it is probed anyway.
        Reachability::Options opt;
        // The callback records the root and then hands over to the real check, so the reachability
        // the tests see still follows the files on disk. It captures `this`, so it must not be
        // called once the fixture is gone.
        opt.probe = [this](const std::string& root) {
            std::lock_guard lock(probed_mu);
            probed.insert(root);
            return Reachability::metadata_readable(root);
        };
        // Replaced here, before the test body calls serve(), so that requests meet the recording
        // probe from the first one on.
        state->reachability = Reachability::create(std::move(opt));
    }
    void set_reported(const std::string& name) { quillo_test::set_reported_name(*state, name); }
};

TEST_F(CatalogRoutesTest, ListShowsEverySourceWithItsState) {
    const fs::path birds = tmp / "Birds.lrcat";
    ASSERT_TRUE(quillo_test::write_catalog(birds, "p", 3));
    fs::create_directories(tmp / "shots");
    fs::create_directories(tmp / "cloudroot");
    {
        // The block ends the hold on the writer before the server starts and requests come in.
        auto w = state->writer->lock();
        namespace db = quillo_core::db;
        // Shots and Unscanned share one existing folder, so nothing but the scan summary can tell
        // them apart. Gone has a path that doesn't exist, no kind and no images, and is expected
        // to be left out of the list. Dropped has no path at all but owns an image, which keeps it
        // in.
        ASSERT_TRUE(w->execute("INSERT INTO catalogs (name, path, kind) VALUES ('Birds', ?, 'lightroom'), "
                               "('Shots', ?, 'folder'), ('Unscanned', ?, 'folder'), ('Cloud', ?, 'lrcloud'), "
                               "('Gone', '/nonexistent/quillo/Gone.lrcat', NULL), ('Dropped', NULL, 'independent')",
                               db::params(birds.string(), (tmp / "shots").string(), (tmp / "shots").string(),
                                          (tmp / "cloudroot").string())));
        // A scan time of 0 still counts as scanned: Shots is expected with `scanned` true, while
        // Unscanned, which has no summary row, gets false.
        ASSERT_TRUE(w->exec("INSERT INTO folder_scan_summary (catalog, scanned_at) VALUES ('Shots', 0)"));
        ASSERT_TRUE(w->exec("INSERT INTO images (lr_id, catalog) VALUES ('fp:1', 'Shots'), ('c:1', 'Cloud'), "
                            "('ind:1', 'Dropped')"));
    }
    serve();

    // The plug-in, connected, has a catalog open that nothing knows yet.
    quillo_test::plugin_heartbeat(*state);
    // The name alone is reported, with no row and no image behind it, which is what makes the
    // entry importable in the expected list.
    set_reported("Opened");
    auto [status, got] = get("/catalogs");
    ASSERT_EQ(status, 200) << got.dump();
    const json path_birds = birds.string(), shots = (tmp / "shots").string();
    // Sources come in name order, except that the independent one follows the rest. Birds shows 2
    // images although its file was written with 3 photos: the count is of stored images, not of
    // the catalog file's content. Mammals isn't inserted here; it comes with the fixture's state.
    // Dropped counts as reachable without a path, whereas Mammals, a lightroom source without one,
    // does not.
    const json want = {
        row("Birds", path_birds, 2, "lightroom", false, true, nullptr, false),
        row("Cloud", (tmp / "cloudroot").string(), 1, "lrcloud", false, true, nullptr, false),
        row("Mammals", nullptr, 1, "lightroom", false, false, nullptr, false),
        row("Opened", nullptr, 0, "lightroom", true, false, nullptr, true),
        row("Shots", shots, 1, "folder", false, true, true, false),
        row("Unscanned", shots, 0, "folder", false, true, false, false),
        row("Dropped", nullptr, 1, "independent", false, true, nullptr, false),
    };
    // Comparing the whole body also catches an unexpected extra key, not just a wrong row.
    EXPECT_EQ(got, json({{"catalogs", want}, {"active", "Opened"}}));
    {
        // The set is read under the same lock the probe callback takes to insert into it.
        std::lock_guard lock(probed_mu);
        EXPECT_FALSE(probed.contains((tmp / "cloudroot").string())) << "a cloud source has no root to probe";
        EXPECT_TRUE(probed.contains(birds.string()));
    }

    // Without the plug-in, the reported catalog is still the active one;
    // an unregistered one with nothing stored has nothing left to show.
    {
        std::lock_guard lock(state->plugin->heartbeat_mu);
        // Clearing the time of the last heartbeat is what makes the plug-in count as disconnected;
        // the reported name is left in place.
        state->plugin->lr_heartbeat_at.reset();
    }
    std::tie(status, got) = get("/catalogs");
    ASSERT_EQ(status, 200);
    EXPECT_EQ(got["active"], "Opened");
    for (const auto& r : got["catalogs"]) EXPECT_NE(r["name"], "Opened");
    set_reported("Birds");
    std::tie(status, got) = get("/catalogs");
    // Index 0 is Birds because the list is ordered by name. Compared with the first answer, just
    // `active` has changed in this row.
    EXPECT_EQ(got["catalogs"][0], row("Birds", path_birds, 2, "lightroom", true, true, nullptr, false));
    EXPECT_EQ(got["active"], "Birds");
}

TEST(CoveragePercent, RoundsHalvesAwayFromZeroWithoutCap) {
    struct Case {
        std::uint64_t previews, total;
        std::int64_t want;
    };
    // The exact halves are the telling cases: 1005/1000 is 100.5 and gives 101, and 1/8 is 12.5
    // and gives 13, where rounding halves to even would give 100 and 12. A total of 0 gives 0
    // instead of a division by zero, and 2000/1000 stays at 200.
    const Case cases[] = {{730, 1000, 73}, {1005, 1000, 101}, {0, 1000, 0}, {5, 0, 0},
                          {1, 8, 13},      {3, 8, 38},        {1, 3, 33},   {2000, 1000, 200}};
    for (const auto& c : cases)
        EXPECT_EQ(coverage_percent(c.previews, c.total), c.want) << c.previews << "/" << c.total;
}

TEST_F(CatalogRoutesTest, PreviewCoverageCountsTheCacheBesideTheReportedCatalog) {
    serve();
    // With no catalog path reported yet, the answer holds `available` alone, without counts that
    // could be mistaken for zero coverage.
    EXPECT_EQ(get("/catalog/preview-coverage").second, json({{"available", false}}));

    const fs::path cat = tmp / "Trip.lrcat";
    ASSERT_TRUE(quillo_test::write_catalog(cat, "p", 1000));
    // Name and path are reported separately, and after serve(), so the route has to read them at
    // request time.
    set_reported("Trip");
    quillo_test::set_reported_path(*state, cat.string());
    // A readable catalog without a preview cache is available with 0 previews, unlike a catalog
    // that can't be opened.
    EXPECT_EQ(get("/catalog/preview-coverage").second,
              json({{"available", true}, {"previews", 0}, {"total", 1000}, {"pct", 0}}))
        << "no preview folder";

    // The cache is looked for beside the catalog file, in a folder named after the file's stem:
    // Trip.lrcat goes with "Trip Previews.lrdata".
    fs::create_directories(tmp / "Trip Previews.lrdata");
    const fs::path previews = tmp / "Trip Previews.lrdata" / "previews.db";
    // The cache's entries as (first image id, last image id, entries per
    // image); the photos of the catalog with at least one entry, as the
    // sqlite3 tool counts them, are the previews.
    struct Case {
        const char* name;
        int first, last, per;
        std::int64_t pct;
    };
    // The catalog's ids run from 1 to 1000. Entries for 1 to 1005 therefore match 1000 photos and
    // give 100, not 101. The 356 entries of one photo count as 1 of 1000, which is 0.1 percent and
    // rounds to 0. Three entries for each of 1000 photos make 3000 rows but still 1000 photos.
    const Case cases[] = {
        {"730 photos with one entry each", 1, 730, 1, 73},
        {"entries of photos the catalog no longer holds", 1, 1005, 1, 100},
        {"356 entries of one photo", 1, 1, 356, 0},
        {"every photo with three sizes", 1, 1000, 3, 100},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each round starts from a new database file, since CREATE TABLE would fail on the
        // previous round's table. On the first round there is nothing to remove, which is not an
        // error.
        fs::remove(previews);
        // The join of `c` and `k` has no condition, so each image id is paired with each of the
        // numbers 1 to `per`: ids 1 to 1000 with `per` 3 insert 3000 rows.
        ASSERT_TRUE(quillo_test::sqlite(
            previews, fmt::format("CREATE TABLE ImageCacheEntry (imageId INTEGER); WITH RECURSIVE c(x) AS (SELECT {} "
                                  "UNION ALL SELECT x + 1 FROM c WHERE x < {}), k(y) AS (SELECT 1 UNION ALL SELECT y "
                                  "+ 1 FROM k WHERE y < {}) INSERT INTO ImageCacheEntry SELECT x FROM c, k;",
                                  c.first, c.last, c.per)));
        // The expected count comes from a separate query run by the tool, so it doesn't depend on
        // the route's own way of counting. The percentage is fixed in the case table instead.
        auto cli = quillo_test::command_output(
            {"sqlite3", previews.string(),
             fmt::format("ATTACH '{}' AS cat; SELECT COUNT(*) FROM cat.Adobe_images WHERE id_local IN (SELECT "
                         "imageId FROM ImageCacheEntry)",
                         cat.string())});
        ASSERT_TRUE(cli);
        // std::stoi stops at the first character that isn't a digit, so the newline the tool
        // prints after the number does no harm.
        const int n = std::stoi(*cli);
        auto [status, got] = get("/catalog/preview-coverage");
        EXPECT_EQ(got, json({{"available", true}, {"previews", n}, {"total", 1000}, {"pct", c.pct}}));
    }

    // A reported path whose file doesn't exist gives the same answer as no reported path.
    quillo_test::set_reported_path(*state, (tmp / "Absent.lrcat").string());
    EXPECT_EQ(get("/catalog/preview-coverage").second, json({{"available", false}}));
}

TEST_F(CatalogRoutesTest, RemoveProgressMirrorsTheSharedProgressInOrder) {
    serve();
    // The raw body is compared, not the parsed one that get() returns: nlohmann::json sorts object
    // keys, so parsing would hide the order this test is about.
    auto r = client->request("GET", "/catalog/remove-progress");
    EXPECT_EQ(r.body, R"({"active":false,"target":"","phase":"","done":0,"total":0})");
    // The test sets a target, a phase and two counts but no flag; `active` is expected to turn
    // true from that call.
    state->gates->removal_progress.with(
        [](quillo_tauri::server::RemovalProgress& p) { p.set("orphans: Birds", "thumbnails", 32, 70); });
    r = client->request("GET", "/catalog/remove-progress");
    EXPECT_EQ(r.body, R"({"active":true,"target":"orphans: Birds","phase":"thumbnails","done":32,"total":70})");
}

TEST_F(CatalogRoutesTest, RelinkStoresOnlyAnAbsolutePathToAnExistingCatalogFile) {
    const fs::path old_cat = tmp / "Birds.lrcat";
    // The upper-case extension and the space in the name must both be accepted by the relink
    // further down.
    const fs::path copy = tmp / "moved" / "Birds copy.LRCAT";
    fs::create_directories(copy.parent_path());
    ASSERT_TRUE(quillo_test::write_catalog(old_cat, "p", 10));
    // 12 photos against 10 in the old file lets the `total` of the coverage route tell which of
    // the two it opened.
    ASSERT_TRUE(quillo_test::write_catalog(copy, "p", 12));
    // A folder whose name ends in .lrcat passes a check on the extension, so it takes a check for
    // a regular file to refuse it.
    fs::create_directories(tmp / "x.lrcat");
    { std::ofstream(tmp / "x.lrcat.bak") << "x"; }
    // The file is created in the working directory, so the path does resolve; the refusal must
    // come from its being relative, not from a missing file.
    const fs::path relative = "quillo-relink-relative.lrcat";
    { std::ofstream(fs::current_path() / relative) << "x"; }
    {
        auto w = state->writer->lock();
        // A `last_seen` far in the past makes it visible later whether the relink touched the
        // column.
        ASSERT_TRUE(w->execute("INSERT INTO catalogs (name, path, kind, last_seen) VALUES ('Birds', ?, 'lightroom', "
                               "TIMESTAMP '2020-01-02 03:04:05')",
                               quillo_core::db::params(old_cat.string())));
    }
    set_reported("Birds");
    quillo_test::set_reported_path(*state, old_cat.string());
    serve();

    struct Refusal {
        const char* what;
        json body;
        const char* error;
    };
    const Refusal refusals[] = {
        {"empty path", {{"name", "Birds"}, {"path", ""}}, "missing name or path"},
        {"empty name", {{"name", ""}, {"path", copy.string()}}, "missing name or path"},
        {"missing file", {{"name", "Birds"}, {"path", (tmp / "none.lrcat").string()}}, "not_a_catalog"},
        {"a folder", {{"name", "Birds"}, {"path", (tmp / "x.lrcat").string()}}, "not_a_catalog"},
        {"a further extension", {{"name", "Birds"}, {"path", (tmp / "x.lrcat.bak").string()}}, "not_a_catalog"},
        {"a relative path", {{"name", "Birds"}, {"path", relative.string()}}, "not_a_catalog"},
    };
    // Refusals are answered with status 200 and `ok` false. The aggregate over the whole table
    // shows after each one that the old path is unchanged and that no second row was added.
    for (const auto& r : refusals) {
        auto [status, got] = post("/catalog/relink", r.body.dump());
        EXPECT_EQ(status, 200) << r.what;
        EXPECT_EQ(got, json({{"ok", false}, {"error", r.error}})) << r.what;
        EXPECT_EQ(text("SELECT string_agg(name || '=' || path, ',') FROM catalogs"), "Birds=" + old_cat.string())
            << r.what;
    }
    fs::remove(fs::current_path() / relative);
    // Leaving the path out altogether is a malformed request and gets 422, while an empty path
    // above got 200 with an error text.
    EXPECT_EQ(post("/catalog/relink", R"({"name":"Birds"})").first, 422);

    auto [status, got] = post("/catalog/relink", json({{"name", "Birds"}, {"path", copy.string()}}).dump());
    EXPECT_EQ(got, json({{"ok", true}, {"name", "Birds"}, {"path", copy.string()}, {"reachable", true}}));
    EXPECT_EQ(text("SELECT name || '|' || path || '|' || kind || '|' || strftime(last_seen, '%Y') FROM catalogs"),
              "Birds|" + copy.string() + "|lightroom|2020")
        << "an existing row keeps its kind and when it was last seen";
    // The reported catalog's routes read the new file at once.
    EXPECT_EQ(get("/catalog/preview-coverage").second["total"], 12);
    const json listed = get("/catalogs").second["catalogs"][0];
    EXPECT_EQ(listed["path"], copy.string());
    EXPECT_EQ(listed["reachable"], true);

    // Another name gets a new row, and the reported catalog's path stays.
    std::tie(status, got) = post("/catalog/relink", json({{"name", "Elsewhere"}, {"path", old_cat.string()}}).dump());
    EXPECT_EQ(got["ok"], true);
    EXPECT_EQ(text("SELECT COALESCE(kind, 'none') FROM catalogs WHERE name = 'Elsewhere'"), "none");
    EXPECT_EQ(quillo_test::reported_path(*state), copy.string());
}

// The path checked is the path kept: sent with blanks around it, the relink
// stores, publishes and answers it without them, and the routes that open
// the stored file read it.
TEST_F(CatalogRoutesTest, RelinkKeepsThePathItChecked) {
    const fs::path copy = tmp / "moved" / "Birds.lrcat";
    fs::create_directories(copy.parent_path());
    ASSERT_TRUE(quillo_test::write_catalog(copy, "p", 7));
    set_reported("Birds");
    serve();
    // The no-break space and the ideographic space are several bytes long in UTF-8, so trimming
    // ASCII blanks alone would leave them on the path. The last case is the plain path, as a
    // reference.
    const struct {
        const char* what;
        std::string sent;
    } cases[] = {
        {"ASCII blanks", "  " + copy.string() + "  "},
        {"a trailing no-break space", copy.string() + "\u00a0"},
        {"an ideographic space before", "\u3000" + copy.string()},
        {"as it is", copy.string()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Without this reset, the path published by the previous round would satisfy the check
        // below even if this request published nothing.
        quillo_test::set_reported_path(*state, std::nullopt);
        auto [status, got] = post("/catalog/relink", json({{"name", "Birds"}, {"path", c.sent}}).dump());
        EXPECT_EQ(status, 200);
        EXPECT_EQ(got, json({{"ok", true}, {"name", "Birds"}, {"path", copy.string()}, {"reachable", true}}));
        EXPECT_EQ(text("SELECT path FROM catalogs WHERE name = 'Birds'"), copy.string());
        EXPECT_EQ(quillo_test::reported_path(*state), copy.string());
        EXPECT_EQ(get("/catalog/preview-coverage").second["total"], 7);
    }
}

// An upsert that does not commit must not pass for a relink: the answer
// carries its error, and neither the stored path nor the reported
// catalog's path moves.
TEST_F(CatalogRoutesTest, RelinkWhoseStoreFailsAnswersItsErrorAndKeepsThePath) {
    const fs::path old_cat = tmp / "Birds.lrcat", copy = tmp / "moved" / "Birds.lrcat";
    fs::create_directories(copy.parent_path());
    ASSERT_TRUE(quillo_test::write_catalog(old_cat, "p", 3));
    // 4 photos here and 3 in the old file, so that `total` shows which file is being read after
    // the failed relink.
    ASSERT_TRUE(quillo_test::write_catalog(copy, "p", 4));
    {
        auto w = state->writer->lock();
        ASSERT_TRUE(w->execute("INSERT INTO catalogs (name, path, kind) VALUES ('Birds', ?, 'lightroom')",
                               quillo_core::db::params(old_cat.string())));
    }
    set_reported("Birds");
    quillo_test::set_reported_path(*state, old_cat.string());
    serve();

    // The table the upsert writes is out of reach for this one request.
    exec("ALTER TABLE catalogs RENAME TO catalogs_away");
    auto [status, got] = post("/catalog/relink", json({{"name", "Birds"}, {"path", copy.string()}}).dump());
    // The name is restored before the checks, because the query for the stored path and the
    // repeated request both need the table.
    exec("ALTER TABLE catalogs_away RENAME TO catalogs");
    EXPECT_EQ(status, 200);
    EXPECT_EQ(got["ok"], false) << got.dump();
    // This has to stop the test when it fails, since get<std::string>() on the next line throws on
    // a value that isn't a string.
    ASSERT_TRUE(got["error"].is_string()) << got.dump();
    EXPECT_NE(got["error"].get<std::string>().find("relink the source"), std::string::npos) << got.dump();
    EXPECT_FALSE(got.contains("path")) << got.dump();
    EXPECT_EQ(quillo_test::reported_path(*state), old_cat.string());
    EXPECT_EQ(text("SELECT path FROM catalogs WHERE name = 'Birds'"), old_cat.string());
    EXPECT_EQ(get("/catalog/preview-coverage").second["total"], 3) << "the reported catalog still reads the old file";

    // The same request once the table is back stores and follows.
    std::tie(status, got) = post("/catalog/relink", json({{"name", "Birds"}, {"path", copy.string()}}).dump());
    EXPECT_EQ(got["ok"], true) << got.dump();
    EXPECT_EQ(quillo_test::reported_path(*state), copy.string());
}

// Once DuckDB has invalidated the database, every call answers dbFatal with
// an empty list, and the process notes it in the durable log once.
TEST_F(CatalogRoutesTest, BrokenDatabaseAnswersDbFatalOnEveryCallWithOneLogLine) {
    exec("INSERT INTO catalogs (name, path, kind) VALUES ('Birds', '/nonexistent/Birds.lrcat', 'lightroom')");
    serve();
    auto [status, got] = get("/catalogs");
    ASSERT_EQ(status, 200);
    // While the database works the key is absent, not false.
    EXPECT_FALSE(got.contains("dbFatal")) << got.dump();

    // A checkpoint that aborts midway makes DuckDB invalidate the instance,
    // as a failed write of the database file does.
    exec("CREATE TABLE doomed(i INT); INSERT INTO doomed VALUES (1)");
    // The table created just before leaves changes for the checkpoint to write, and this setting
    // makes it abort partway.
    exec("SET debug_checkpoint_abort = 'before_header'");
    {
        auto w = state->writer->lock();
        // The writer is used directly because the exec() helper asserts success, and here the
        // statement has to fail for the rest of the test to mean anything.
        ASSERT_FALSE(w->exec("CHECKPOINT"));
    }
    for (int call = 0; call < 3; ++call) {
        std::tie(status, got) = get("/catalogs");
        EXPECT_EQ(status, 200) << call;
        // The whole body is compared, so the `active` key of the normal answer must be gone too,
        // and the Birds row must not appear.
        EXPECT_EQ(got, json({{"catalogs", json::array()}, {"dbFatal", true}})) << call;
    }
    // An unreadable log becomes an empty string, which gives a count of 0 and fails the check
    // below instead of passing unnoticed.
    const auto log = quillo_core::read_file(*quillo_core::applog::log_path()).value_or("");
    std::size_t lines = 0;
    // Counts the occurrences of the message by searching on from one character past the last
    // match. Three failed calls must leave exactly one.
    for (auto at = log.find("instance DuckDB invalid"); at != std::string::npos;
         at = log.find("instance DuckDB invalid", at + 1))
        ++lines;
    EXPECT_EQ(lines, 1u) << log;
}

}  // namespace
