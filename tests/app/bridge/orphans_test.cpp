// Photos stored for a catalog that its file no longer holds: listed, then
// removed with their boxes, journal rows and cached images, over HTTP.
#include <filesystem>
#include <fstream>
#include <functional>
#include <new>
#include <set>
#include <span>

#include <gtest/gtest.h>

#include "app/bridge/orphans.h"
#include "app/images/thumb_cache.h"
#include "app/runtime/gates.h"
#include "tests/app/bridge/bridge_http.h"
#include "tests/core/lightroom/lrcat_fixture.h"
#include "tests/support/test_support.h"

namespace {

using nlohmann::json;
namespace fs = std::filesystem;
namespace images = quillo_tauri::server::images;

// The tests write the catalog files and the rows first, then call serve() and ask over HTTP. The
// expected orphans come from two readings that avoid the code under test: catalog_ids through the
// sqlite3 tool and stored_ids through a plain query.
struct OrphansTest : quillo_test::BridgeHttp, ::testing::Test {
    void SetUp() override {
        QUILLO_NEED_FIXTURES(quillo_test::command_output({"sqlite3", "-version"})
                                 ? std::nullopt
                                 : std::optional<std::string>("missing the sqlite3 command-line tool: run scripts/bootstrap"));
    }
    // Goes through the same key and path functions as the application, so ids that hold a slash or
    // a colon need no care in the tests.
    fs::path cached(const std::string& lr_id, bool display) {
        return images::thumb_path_for(state->thumbnails_dir, images::cache_key(lr_id), display);
    }
    // Creates both variants, since a removal has to take both.
    void cache(const std::string& lr_id) {
        for (bool display : {false, true}) {
            fs::create_directories(cached(lr_id, display).parent_path());
            std::ofstream(cached(lr_id, display)) << "jpeg";
        }
    }
    // The ids the sqlite3 tool reads from the catalog file.
    std::set<std::string> catalog_ids(const fs::path& cat) {
        // Rows without an id are left out by the query, and repeated ids collapse in the set.
        std::set<std::string> out;
        for (const auto& r : quillo_test::lrcat::cli_rows(cat, "SELECT id_global FROM Adobe_images WHERE id_global IS "
                                                               "NOT NULL"))
            out.insert(r["id_global"].get<std::string>());
        return out;
    }
    // Limited to one catalog, because photos of other catalogs are never orphans of this one.
    std::set<std::string> stored_ids(const std::string& catalog) {
        std::set<std::string> out;
        auto w = state->writer->lock();
        auto rows = w->query("SELECT lr_id FROM images WHERE catalog = ?", quillo_core::db::params(catalog));
        EXPECT_TRUE(rows);
        if (rows)
            (void)rows->for_each([&](const quillo_core::db::Row& r) {
                out.insert(r.str(0));
                return true;
            });
        return out;
    }
    // The row counts of the three tables a removal writes to, joined with slashes. A refusal or a
    // failed removal must leave this text as it was.
    std::string snapshot() {
        return text("SELECT (SELECT COUNT(*) FROM images) || '/' || (SELECT COUNT(*) FROM detections) || '/' || "
                    "(SELECT COUNT(*) FROM changes)");
    }
};

// One small catalog is followed through the whole cycle: listing, removal, and a second listing
// that comes back empty.
TEST_F(OrphansTest, ListsAndRemovesExactlyThePhotosTheCatalogLost) {
    // The file holds P, Q and p1…p20; the application also stores two
    // photos deleted since, one of them without a path.
    const fs::path cat = tmp / "Birds.lrcat";
    ASSERT_TRUE(quillo_test::write_catalog(cat, "p", 20));
    // P and Q are stored by the base fixture, so the file has to hold them or they would be
    // orphans too. The row without an id must neither make the file unreadable nor match a stored
    // photo.
    ASSERT_TRUE(quillo_test::sqlite(cat, "INSERT INTO Adobe_images (id_global) VALUES ('P'), ('Q'), (NULL)"));
    exec("INSERT INTO catalogs (name, path, kind) VALUES ('Birds', '" + cat.string() + "', 'lightroom')");
    exec("INSERT INTO images (lr_id, catalog, lr_path) SELECT 'p' || x, 'Birds', '/photos/p' || x || '.jpg' "
         "FROM range(1, 21) t(x)");
    // The ids hold a colon and a slash, and the path holds a space, to show that such characters
    // survive the query, the JSON and the cache paths.
    exec("INSERT INTO images (lr_id, catalog, lr_path) VALUES ('gone:1', 'Birds', '/photos/2024/gone one.CR3'), "
         "('gone/2', 'Birds', NULL)");
    // gone:1 gets two boxes, p1 and M get one each and gone/2 gets none: four in all, of which the
    // removal must take two.
    exec("INSERT INTO detections (image_id, state) SELECT id, 'validated' FROM images WHERE lr_id IN ('gone:1', "
         "'p1', 'M') UNION ALL SELECT id, 'to_review' FROM images WHERE lr_id = 'gone:1'");
    for (const char* id : {"gone:1", "gone/2", "p1", "M"}) cache(id);
    serve();

    std::set<std::string> want;
    const auto in_file = catalog_ids(cat);
    for (const auto& id : stored_ids("Birds"))
        if (!in_file.contains(id)) want.insert(id);
    ASSERT_EQ(want, (std::set<std::string>{"gone/2", "gone:1"}));

    auto [status, got] = get("/orphans?catalog=Birds");
    ASSERT_EQ(status, 200);
    EXPECT_EQ(got["catalog"], "Birds");
    EXPECT_EQ(got["reachable"], true);
    EXPECT_EQ(got["count"], 2);
    // Looked up by id, so the test does not depend on the order of the list.
    std::map<std::string, json> by_id;
    for (const auto& o : got["orphans"]) by_id[o["lrId"].get<std::string>()] = o;
    // The filename is the last part of the stored path, and the count covers boxes in either
    // state, validated or to_review.
    EXPECT_EQ(by_id["gone:1"], json({{"lrId", "gone:1"}, {"lrPath", "/photos/2024/gone one.CR3"},
                                     {"filename", "gone one.CR3"}, {"detections", 2}}));
    // A photo without a path is listed with null for both path and filename, and a photo without
    // boxes is still an orphan.
    EXPECT_EQ(by_id["gone/2"], json({{"lrId", "gone/2"}, {"lrPath", nullptr}, {"filename", nullptr}, {"detections", 0}}));

    std::tie(status, got) = post("/orphans/remove", R"({"catalog":"Birds"})");
    // Both boxes belonged to gone:1; gone/2 adds an image and no box.
    EXPECT_EQ(got, json({{"ok", true}, {"catalog", "Birds"}, {"images", 2}, {"detections", 2}}));
    // The 22 are p1 to p20 together with P and Q.
    EXPECT_EQ(stored_ids("Birds").size(), 22u);
    EXPECT_EQ(count("SELECT COUNT(*) FROM detections"), 2) << "the boxes of p1 and M stay";
    // The slash sorts before the colon, so gone/2 comes first.
    EXPECT_EQ(text("SELECT string_agg(lr_id || '@' || catalog, ',' ORDER BY lr_id) FROM changes WHERE kind = "
                   "'photo_removed'"),
              "gone/2@Birds,gone:1@Birds");
    for (const char* id : {"gone:1", "gone/2"})
        for (bool display : {false, true}) EXPECT_FALSE(fs::exists(cached(id, display))) << id;
    // p1 is in the file and M is not a Birds photo, so neither may lose its cached files.
    for (const char* id : {"p1", "M"})
        for (bool display : {false, true}) EXPECT_TRUE(fs::exists(cached(id, display))) << id;
    EXPECT_EQ(get("/catalog/remove-progress").second["active"], false);
    EXPECT_EQ(get("/orphans?catalog=Birds").second["count"], 0);
}

// Each source fails for a reason of its own, and the removal has to answer with the matching
// error, while the listing looks the same for all of them.
TEST_F(OrphansTest, RefusalsDeleteNothing) {
    const fs::path empty = tmp / "Empty.lrcat", other = tmp / "Other.lrcat", junk = tmp / "Junk.lrcat";
    ASSERT_TRUE(quillo_test::write_catalog(empty, "p", 0));
    ASSERT_TRUE(quillo_test::write_catalog(other, "x", 5));
    { std::ofstream(junk) << "not a database"; }
    // Shots is refused for its kind. Empty and Junk have no kind at all and still get the error
    // about reading the file, so a NULL kind is treated as a Lightroom catalog.
    exec("INSERT INTO catalogs (name, path, kind) VALUES ('Shots', '" + tmp.path().string() + "', 'folder'), "
         "('Birds', '" + other.string() + "', 'lightroom'), ('Empty', '" + empty.string() + "', NULL), "
         "('Junk', '" + junk.string() + "', NULL)");
    // Gives these sources a stored photo to lose, so that the unchanged snapshot means something.
    // Birds already has P and Q from the base fixture.
    exec("INSERT INTO images (lr_id, catalog) VALUES ('fp:1', 'Shots'), ('e1', 'Empty'), ('j1', 'Junk')");
    serve();
    const std::string before = snapshot();

    struct Case {
        const char* catalog;
        const char* error;  // none: the answer carries no catalog
    };
    // A named string, because the cases below keep pointers into it and it has to outlive them.
    const std::string not_readable = "catalog not readable — open it in Lightroom first";
    const Case cases[] = {
        {"Shots", "orphan cleanup applies to Lightroom catalogs only"},
        {"Mammals", not_readable.c_str()},  // no catalogs row
        {"Empty", not_readable.c_str()},    // a file without photos
        {"Junk", not_readable.c_str()},     // not a database
        {"Birds", "catalog shares no photo with this source — relinked to another catalog?"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.catalog);
        auto [status, got] = post("/orphans/remove", json({{"catalog", c.catalog}}).dump());
        EXPECT_EQ(got, json({{"ok", false}, {"catalog", c.catalog}, {"error", c.error}}));
        auto listed = get(std::string("/orphans?catalog=") + c.catalog).second;
        // The listing does not say why it is empty. Birds gets reachable false as well, although
        // its file can be read, because the file shares no photo with the source.
        EXPECT_EQ(listed, json({{"catalog", c.catalog}, {"reachable", false}, {"count", 0}, {"orphans", json::array()}}));
        // Compared after the removal and the listing, so neither request may have changed a row
        // count.
        EXPECT_EQ(snapshot(), before);
        EXPECT_EQ(get("/catalog/remove-progress").second["active"], false);
    }
    // An empty name gets an ordinary answer without a catalog field, while a body that lacks the
    // key is rejected with status 422.
    EXPECT_EQ(post("/orphans/remove", R"({"catalog":""})").second, json({{"ok", false}, {"error", "missing catalog"}}));
    EXPECT_EQ(post("/orphans/remove", R"({})").first, 422);
    // A missing query parameter behaves like an empty catalog name and is no error.
    EXPECT_EQ(get("/orphans").second,
              json({{"catalog", ""}, {"reachable", false}, {"count", 0}, {"orphans", json::array()}}));
}

// Ids are compared byte for byte over more photos than one read of either
// side holds: case, a trailing space, a repeated id and an empty id all
// count, and an id the file keeps as something other than text refuses
// the whole file.
TEST_F(OrphansTest, ComparesIdsExactlyOverThousandsOfPhotos) {
    const fs::path cat = tmp / "Birds.lrcat";
    ASSERT_TRUE(quillo_test::write_catalog(cat, "p", 6000));
    // Removes 857 of the 6,000 photos. The second p1 and p2 put repeated ids into the file, and
    // the last four rows supply the ids that the near-misses are compared with.
    ASSERT_TRUE(quillo_test::sqlite(cat, "DELETE FROM Adobe_images WHERE id_local % 7 = 0; "
                                         "INSERT INTO Adobe_images (id_global) VALUES ('p1'), ('p2'), (''), ('Case'), "
                                         "('space '), ('x\u00e9');"));
    exec("INSERT INTO catalogs (name, path, kind) VALUES ('Birds', '" + cat.string() + "', 'lightroom')");
    // The end of range is exclusive, so this stores p1 to p6500, 500 more than the file ever held.
    exec("INSERT INTO images (lr_id, catalog, lr_path) SELECT 'p' || x, 'Birds', '/photos/p' || x || '.jpg' "
         "FROM range(1, 6501) t(x)");
    // "case" and "space" differ from ids in the file by one letter's case and by a trailing space.
    // The photo of Other is in no file at all and must still not be listed for Birds.
    exec("INSERT INTO images (lr_id, catalog) VALUES ('', 'Birds'), ('case', 'Birds'), ('Case', 'Birds'), "
         "('space', 'Birds'), ('space ', 'Birds'), ('x\u00e9', 'Birds'), ('elsewhere', 'Other')");
    serve();

    std::set<std::string> want;
    const auto in_file = catalog_ids(cat);
    for (const auto& id : stored_ids("Birds"))
        if (!in_file.contains(id)) want.insert(id);
    // The oracle itself: the multiples of 7, p6001…p6500 and the two
    // near-misses are gone from the file; the empty id, "Case", "space "
    // and "xé" are not.
    ASSERT_GE(want.size(), 6000u / 7 + 500 + 2);
    // One sample of each way to be missing: deleted from the file, beyond its end, wrong case, and
    // no trailing space. The line above expects at least 857 + 500 + 2 = 1,359 orphans.
    for (const char* id : {"p7", "p6500", "case", "space"}) EXPECT_TRUE(want.contains(id)) << id;
    for (const char* id : {"", "p1", "Case", "space ", "x\u00e9"}) EXPECT_FALSE(want.contains(id)) << id;

    auto got = get("/orphans?catalog=Birds").second;
    EXPECT_EQ(got["reachable"], true);
    std::set<std::string> listed;
    for (const auto& o : got["orphans"]) listed.insert(o["lrId"].get<std::string>());
    EXPECT_EQ(listed, want);
    // The set would hide an id listed twice, for example because the file repeats it; the count
    // shows it.
    EXPECT_EQ(got["count"], want.size());

    // One id kept as a blob: the file is not read in part.
    ASSERT_TRUE(quillo_test::sqlite(cat, "INSERT INTO Adobe_images (id_global) VALUES (CAST('p7' AS BLOB))"));
    got = get("/orphans?catalog=Birds").second;
    // The same request listed well over a thousand orphans a moment ago. A single unreadable id
    // empties the answer, since orphans worked out from part of a file would include photos the
    // file still holds.
    EXPECT_EQ(got, json({{"catalog", "Birds"}, {"reachable", false}, {"count", 0}, {"orphans", json::array()}}));
}

// The stored ids are read while the catalog file is read on a thread of
// its own. A throw on the way (memory running out as the ids are kept)
// reaches the caller, whose route answers an error, once that thread has
// ended; the program goes on and the next listing reads the file whole.
TEST_F(OrphansTest, AThrowWhileTheStoredIdsAreReadReachesTheCallerAndTheProgramGoesOn) {
    namespace store = quillo_core::store;
    using quillo_tauri::server::bridge::compute_orphans;
    const fs::path cat = tmp / "Birds.lrcat";
    ASSERT_TRUE(quillo_test::write_catalog(cat, "p", 3000));
    exec("INSERT INTO catalogs (name, path, kind) VALUES ('Birds', '" + cat.string() + "', 'lightroom')");
    // Stores p1 to p3005 against a file with 3,000 photos, so p3001 to p3005 are orphans.
    exec("INSERT INTO images (lr_id, catalog) SELECT 'p' || x, 'Birds' FROM range(1, 3006) t(x)");
    serve();
    // What the listing must find, by the sqlite3 tool's reading of the file.
    std::size_t want = 0;
    const auto in_file = catalog_ids(cat);
    for (const auto& id : stored_ids("Birds")) want += in_file.contains(id) ? 0 : 1;
    // At least five and not exactly five, because photos from the base fixture may be stored for
    // Birds too and are not in this file.
    ASSERT_GE(want, 5u);
    struct Case {
        const char* name;
        std::size_t batches_before;  // batches of ids handed on before the throw
        bool standard;               // a std::exception, else something else
    };
    // Covers a throw before anything was kept and a throw halfway. The cases with one batch before
    // the throw need the stored ids to take two batches or more, which is why there are thousands
    // of them.
    const Case cases[] = {{"out of memory before any id", 0, true},
                          {"out of memory after one batch", 1, true},
                          {"a throw that is no exception", 1, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        bool threw = false;
        try {
            // The guard lives inside the try block, so the connection is given back while the
            // throw unwinds and before the listing below is requested.
            auto r = state->read_pool->lock();
            (void)compute_orphans(*r, "Birds",
                                  [&](quillo_core::db::Connection& conn, std::string_view catalog,
                                      const std::function<void(std::span<const store::SourcePhotoId>)>& visit) {
                                      std::size_t handed = 0;
                                      // Wraps the real reader, so the batches are genuine and the
                                      // throw comes from inside its callback.
                                      return store::each_source_photo_id(
                                          conn, catalog, [&](std::span<const store::SourcePhotoId> batch) {
                                              // Compares first and counts after. With
                                              // batches_before at 1, batch 0 is passed on and
                                              // batch 1 throws before it is visited.
                                              if (handed++ == c.batches_before) {
                                                  if (c.standard) throw std::bad_alloc();
                                                  throw 42;
                                              }
                                              visit(batch);
                                          });
                                  });
        } catch (const std::bad_alloc&) {
            // True only if the type caught is the one this case threw. A throw of any other type
            // is not caught here and fails the test.
            threw = c.standard;
        } catch (int) {
            threw = !c.standard;
        }
        EXPECT_TRUE(threw);
        // Goes through the running server, so it shows that the failed call left nothing locked
        // and that the next listing starts afresh.
        auto [status, got] = get("/orphans?catalog=Birds");
        EXPECT_EQ(status, 200);
        EXPECT_EQ(got["reachable"], true);
        EXPECT_EQ(got["count"], want);
    }
}

// A removal whose database phase throws (memory running out as the stored
// ids are kept) answers an error, deletes nothing and leaves the progress
// inactive; the next removal, asked over HTTP, removes the orphans.
TEST_F(OrphansTest, ARemovalThatThrowsAnswersAnErrorAndClearsItsProgress) {
    namespace store = quillo_core::store;
    const fs::path cat = tmp / "Birds.lrcat";
    ASSERT_TRUE(quillo_test::write_catalog(cat, "p", 3000));
    exec("INSERT INTO catalogs (name, path, kind) VALUES ('Birds', '" + cat.string() + "', 'lightroom')");
    exec("INSERT INTO images (lr_id, catalog) SELECT 'p' || x, 'Birds' FROM range(1, 3006) t(x)");
    // One box per stored photo, so the final removal must report equal numbers of images and
    // boxes.
    exec("INSERT INTO detections (image_id, state) SELECT id, 'validated' FROM images");
    serve();
    std::size_t want = 0;
    const auto in_file = catalog_ids(cat);
    for (const auto& id : stored_ids("Birds")) want += in_file.contains(id) ? 0 : 1;
    ASSERT_GE(want, 5u);
    // Taken once before both cases, so the second case also shows that the first left nothing
    // behind.
    const std::string before = snapshot();
    struct Case {
        const char* name;
        bool standard;  // a std::exception, else something else
        const char* error;
    };
    // A std::exception adds its own text to the message. The thrown int carries none, so the
    // message stops before the colon.
    const Case cases[] = {{"out of memory after one batch", true, "orphan removal failed: std::bad_alloc"},
                          {"a throw that is no exception", false, "orphan removal failed"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Declared outside the try block because the callback fills progress_then and the checks
        // below read both values.
        json progress_then, got;
        bool threw = false;
        try {
            // Called directly, because the failing reader can be passed in as an argument here and
            // not over HTTP.
            got = quillo_tauri::server::bridge::handle_orphans_remove(
            quillo_tauri::server::SourcesContext(*state), "Birds",
            [&](quillo_core::db::Connection& conn, std::string_view catalog,
                const std::function<void(std::span<const store::SourcePhotoId>)>& visit) {
                std::size_t handed = 0;
                return store::each_source_photo_id(conn, catalog, [&](std::span<const store::SourcePhotoId> batch) {
                    // The second batch is the place to throw, as the removal is then surely under
                    // way. The progress is asked for from inside the callback, so the server has
                    // to answer that route while the removal is still running.
                    if (handed++ == 1) {
                        progress_then = get("/catalog/remove-progress").second;
                        if (c.standard) throw std::bad_alloc();
                        throw 42;
                    }
                    visit(batch);
                });
            });
        } catch (...) {
            // Nothing should arrive here: handle_orphans_remove has to turn either kind of throw
            // into an answer.
            threw = true;
        }
        EXPECT_FALSE(threw) << "the throw left the removal";
        // This also proves that the callback got as far as its throw. Otherwise progress_then
        // would still be null and the comparison would fail.
        EXPECT_EQ(progress_then["active"], true) << "the removal was under way when it threw";
        EXPECT_EQ(got, json({{"ok", false}, {"catalog", "Birds"}, {"error", c.error}}));
        // All the fields are back at their idle values, not just the active flag.
        EXPECT_EQ(get("/catalog/remove-progress").second,
                  json({{"active", false}, {"target", ""}, {"phase", ""}, {"done", 0}, {"total", 0}}));
        EXPECT_EQ(snapshot(), before);
    }
    // Follows two failed removals and uses the normal reader, so it shows that a failure does not
    // block later ones.
    auto [status, got] = post("/orphans/remove", R"({"catalog":"Birds"})");
    EXPECT_EQ(status, 200);
    EXPECT_EQ(got, json({{"ok", true}, {"catalog", "Birds"}, {"images", want}, {"detections", want}}));
    EXPECT_EQ(get("/catalog/remove-progress").second["active"], false);
}

// The file phase reports after the items 0, 32, 64… and removes both
// cached files of every id, whatever characters the id holds.
TEST_F(OrphansTest, FilePhaseReportsEveryThirtyTwoPhotos) {
    struct Case {
        std::size_t ids;
        std::vector<std::uint64_t> published;
    };
    // The number is the index of the item just handled, not a total. 32 ids have the indexes 0 to
    // 31 and give one report; the 33rd id has index 32 and gives the second. The last item gets no
    // report of its own: 70 ids end at 64.
    const Case cases[] = {{0, {}}, {1, {0}}, {32, {0}}, {33, {0, 32}}, {70, {0, 32, 64}}, {97, {0, 32, 64, 96}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ids);
        std::vector<std::string> ids;
        for (std::size_t i = 0; i < c.ids; ++i) {
            // Ids such as gone/0:x hold a slash and a colon, which must not lead the removal to
            // another path.
            ids.push_back(fmt::format("gone/{}:x", i));
            cache(ids.back());
        }
        // Cached but not in the list, so it shows that the removal leaves other photos' files in
        // place.
        cache("kept");
        std::vector<std::uint64_t> published;
        // Called directly with ids that have no rows in the database: this phase works from the
        // list alone.
        quillo_tauri::server::bridge::remove_orphan_files(state->thumbnails_dir, ids,
                                                          [&](std::uint64_t done) { published.push_back(done); });
        // Comparing the whole vector checks the order and the number of the reports; no ids means
        // no report at all.
        EXPECT_EQ(published, c.published);
        for (const auto& id : ids)
            for (bool display : {false, true}) EXPECT_FALSE(fs::exists(cached(id, display))) << id;
        for (bool display : {false, true}) EXPECT_TRUE(fs::exists(cached("kept", display)));
    }
}

}  // namespace
