// Orphans on the running program: a catalog of 100,000 photos made with the
// sqlite3 tool, 2,000 of them posted to /identify as the plug-in does, 300
// deleted from the file with sqlite3. GET /orphans lists exactly those 300
// (sqlite3's ids against the ids DuckDB stores), POST /orphans/remove takes
// them with their boxes and cached files and leaves the others alone, and
// the same catalog relinked to an unrelated file deletes nothing.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/images/thumb_cache.h"
#include "core/db/gate.h"
#include "core/inference/detector.h"
#include "core/migrations/migrations.h"
#include "tests/app/analysis/plugin_client.h"
#include "tests/app/bridge/bridge_http.h"
#include "tests/app/quillo_process.h"
#include "tests/core/lightroom/lrcat_fixture.h"
#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;
namespace db = quillo_core::db;
namespace images = quillo_tauri::server::images;
using nlohmann::json;

// Smaller under the sanitizers, where every request costs several times more.
const int kCatalog = quillo_test::kSanitized ? 10'000 : 100'000;
// The posted photos are p1 to p2000, the first of the file; the rest are never stored. Both values
// are multiples of 20, so the 3 in 20 come out whole: 300 of 2,000, or 60 of 400.
const int kPosted = quillo_test::kSanitized ? 400 : 2'000;
// Photos p{i} with i % 20 in {3, 11, 17} are deleted from the file: 3 in 20.
bool deleted(int i) { return i % 20 == 3 || i % 20 == 11 || i % 20 == 17; }

// A plain grey picture of 64 by 64 pixels. An encoder failure gives an empty string, which the
// caller checks before it posts anything.
std::string small_jpeg() {
    std::vector<std::uint8_t> rgb(std::size_t{64} * 64 * 3, 180);
    auto jpeg = quillo_core::inference::encode_jpeg_rgb(rgb, 64, 64, 90);
    return jpeg ? std::string(jpeg->begin(), jpeg->end()) : std::string();
}

// The set hides repeated ids, so callers that care about repeats compare a count as well. A failed
// query is recorded as a failure and yields an empty set.
std::set<std::string> strings(db::Connection& c, const std::string& sql) {
    std::set<std::string> out;
    auto rows = c.query(sql);
    EXPECT_TRUE(rows) << sql;
    if (rows)
        (void)rows->for_each([&](const db::Row& r) {
            out.insert(r.str(0));
            return true;
        });
    return out;
}

// What the database holds at one moment. The test takes one before the removal and one after it
// and compares them.
struct Stored {
    std::set<std::string> ids;
    std::string boxes_of_kept;  // every box of a photo the file still holds
    // Counts boxes whose photo is still stored but is missing from the catalog file. It is the
    // number the removal has to report, and it must be 0 afterwards.
    std::int64_t boxes_of_deleted = 0;
    std::set<std::string> journalled;  // photo_removed rows of Birds
};

// Opens the database file directly, so the program must have stopped first: DuckDB lets one
// process at a time open a file for writing. The gate closes on return, which frees the file for
// the next start of the program.
Stored read_stored(const fs::path& duck, const std::set<std::string>& in_file) {
    Stored s;
    auto gate = db::DbGate::open(duck.string());
    EXPECT_TRUE(gate) << gate.error().to_string();
    // The failure is already recorded above. The empty result then fails the caller's comparisons
    // too.
    if (!gate) return s;
    auto w = gate->writer->lock();
    s.ids = strings(*w, "SELECT lr_id FROM images WHERE catalog = 'Birds'");
    s.journalled = strings(*w, "SELECT lr_id FROM changes WHERE kind = 'photo_removed' AND catalog = 'Birds'");
    // The order by box id makes the text built below the same for the same rows, so a plain string
    // comparison can find a changed box.
    auto rows = w->query("SELECT i.lr_id, d.id, d.state FROM detections d JOIN images i ON i.id = d.image_id "
                         "ORDER BY d.id");
    EXPECT_TRUE(rows);
    if (rows)
        (void)rows->for_each([&](const db::Row& r) {
            // The catalog file decides where a box goes: a box of p1 is written out with its id
            // and state, a box of p3, which the file lost, is only counted.
            if (in_file.contains(r.str(0)))
                s.boxes_of_kept += r.str(0) + ":" + std::to_string(r.i64(1)) + ":" + r.str(2) + ",";
            else
                ++s.boxes_of_deleted;
            return true;
        });
    return s;
}

// Uses the application's own path functions, so the files the test creates lie where the program
// looks for them.
fs::path cached(const fs::path& thumbs, const std::string& lr_id, bool display) {
    return images::thumb_path_for(thumbs, images::cache_key(lr_id), display);
}

}  // namespace

// The test and the program take turns on the database: the test prepares it, the program stores
// the photos, the test adds boxes, the program removes the orphans, and the test reads the result.
// Each turn has its own block, whose end releases the file.
TEST(OrphansProcess, ListsAndRemovesExactlyWhatTheCatalogFileLost) {
    QUILLO_NEED_FIXTURES(quillo_test::command_output({"sqlite3", "-version"})
                             ? std::nullopt
                             : std::optional<std::string>("missing the sqlite3 command-line tool"));
    quillo_test::IsolatedHome isolated;
    quillo_test::TempDir home;
    const fs::path data = home / "data", duck = data / "quillo.duckdb", thumbs = data / "thumbnails";
    const fs::path cat = home / "cat" / "Birds.lrcat", unrelated = home / "cat" / "Other.lrcat";
    fs::create_directories(cat.parent_path());
    fs::create_directories(data);
    ASSERT_TRUE(quillo_test::write_catalog(cat, "p", kCatalog));
    // The ids in this file start with x, so it has none in common with the stored p photos. The
    // relink at the end depends on that.
    ASSERT_TRUE(quillo_test::write_catalog(unrelated, "x", 10));
    {
        auto gate = db::DbGate::open(duck.string());
        ASSERT_TRUE(gate) << gate.error().to_string();
        auto w = gate->writer->lock();
        // The tables have to exist before the catalog row can go in.
        ASSERT_TRUE(quillo_core::database_migrations::run_migrations(*w));
        ASSERT_TRUE(w->execute("INSERT INTO catalogs (name, path, kind) VALUES ('Birds', ?, 'lightroom')",
                               db::params(cat.string())));
    }

    // The plug-in posts its photos, four at a time.
    {
        quillo_test::Program p(home.path(), "post");
        ASSERT_TRUE(p.up) << quillo_test::slurp(p.proc.err);
        const std::string jpeg = small_jpeg();
        ASSERT_FALSE(jpeg.empty());
        // The four senders share one counter. next++ gives a number to one sender alone, so no
        // photo is posted twice or left out. Each sender stops at its first number above kPosted,
        // which leaves the counter at 2005 for 2,000 photos.
        std::atomic<int> next{1}, failed{0};
        std::vector<std::thread> senders;
        for (int t = 0; t < 4; ++t)
            senders.emplace_back([&] {
                // Each thread has a client of its own; the JPEG and the counters are shared.
                quillo_test::Client client = p.client();
                for (int i = next++; i <= kPosted; i = next++) {
                    quillo_test::PluginForm form;
                    form.field("lr_id", "p" + std::to_string(i))
                        .field("catalog", "Birds")
                        .field("catalog_path", cat.string());
                    form.image = jpeg;
                    // Failures are added up in an atomic and checked once after the join, so one
                    // bad answer does not stop the sender.
                    if (form.post(client, std::nullopt, p.auth).status != 200) ++failed;
                }
            });
        for (auto& s : senders) s.join();
        EXPECT_EQ(failed.load(), 0) << quillo_test::slurp(p.proc.err);
        // A photo is stored by its task after the answer: wait for them all.
        auto persisted = [&] {
            // The program's error output is the signal that a photo was stored. The whole log is
            // read again at each poll, and the lines with this text are counted.
            const std::string err = quillo_test::slurp(p.proc.err);
            std::size_t n = 0;
            for (auto at = err.find("identify persisted lr_id="); at != std::string::npos;
                 at = err.find("identify persisted lr_id=", at + 1))
                ++n;
            return n;
        };
        // Bounds the wait, so a photo that is never stored ends in a failed comparison and not in
        // a test that hangs.
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(180);
        while (persisted() < static_cast<std::size_t>(kPosted) && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        // Equality also catches a photo that was logged as stored twice.
        EXPECT_EQ(persisted(), static_cast<std::size_t>(kPosted));
        // The program has to end before the test opens the database file below.
        EXPECT_EQ(p.stop(), 0);
    }

    // 300 photos go from the file; every stored photo gets a box of its
    // own and both cached files, so that what the removal takes shows.
    std::string gone_sql = "DELETE FROM Adobe_images WHERE id_global IN (";
    std::set<std::string> gone;
    for (int i = 1; i <= kPosted; ++i)
        if (deleted(i)) {
            // The comma depends on gone being empty, so the text is extended before the id goes
            // into the set. The list starts 'p3','p11','p17'; with the two steps swapped it would
            // start with a comma.
            gone_sql += std::string(gone.empty() ? "" : ",") + "'p" + std::to_string(i) + "'";
            gone.insert("p" + std::to_string(i));
        }
    ASSERT_TRUE(quillo_test::sqlite(cat, gone_sql + ")"));
    std::set<std::string> in_file;
    // Read back with the sqlite3 tool, not with the application's reader, so the expected result
    // does not rest on the code under test.
    for (const auto& r : quillo_test::lrcat::cli_rows(cat, "SELECT id_global FROM Adobe_images WHERE id_global IS "
                                                           "NOT NULL"))
        in_file.insert(r["id_global"].get<std::string>());
    // 100,000 less 300 leaves 99,700, or 10,000 less 60 leaves 9,940. A DELETE that matched too
    // few or too many rows stops the test here.
    ASSERT_EQ(in_file.size(), static_cast<std::size_t>(kCatalog) - gone.size());
    {
        auto gate = db::DbGate::open(duck.string());
        ASSERT_TRUE(gate);
        auto w = gate->writer->lock();
        ASSERT_TRUE(w->exec("INSERT INTO detections (image_id, state) SELECT id, 'validated' FROM images"));
    }
    const Stored before = read_stored(duck, in_file);
    ASSERT_EQ(before.ids.size(), static_cast<std::size_t>(kPosted));
    std::set<std::string> want;  // the oracle: stored ids the file lacks
    for (const auto& id : before.ids)
        if (!in_file.contains(id)) want.insert(id);
    // Two independent ways to the same set: the ids chosen by the rule in deleted(), and the
    // stored ids that the edited file no longer has.
    ASSERT_EQ(want, gone);
    for (const auto& id : before.ids)
        for (bool display : {false, true}) {
            fs::create_directories(cached(thumbs, id, display).parent_path());
            // Writes over whatever the program cached for the photo. Both variants now exist for
            // all stored photos, so a missing file later means the removal took it.
            std::ofstream(cached(thumbs, id, display)) << "jpeg";
        }

    {
        quillo_test::Program p(home.path(), "remove");
        ASSERT_TRUE(p.up) << quillo_test::slurp(p.proc.err);
        quillo_test::Client client = p.client();
        // A body that is not JSON is turned into a discarded value without a throw, and the
        // comparisons on it fail.
        auto get = [&](const std::string& path) {
            auto r = client.get(path, {p.auth});
            EXPECT_EQ(r.status, 200) << path << " " << r.body;
            return json::parse(r.body, nullptr, false);
        };
        auto post = [&](const std::string& path, const json& body) {
            auto r = client.request("POST", path, {p.auth, "Content-Type: application/json"}, body.dump(), 300000);
            EXPECT_EQ(r.status, 200) << path << " " << r.body;
            return json::parse(r.body, nullptr, false);
        };

        const json listed = get("/orphans?catalog=Birds");
        EXPECT_EQ(listed["reachable"], true);
        // The count is compared as well as the set below, since a set alone would hide an orphan
        // that is listed twice.
        EXPECT_EQ(listed["count"], want.size());
        std::set<std::string> got;
        for (const auto& o : listed["orphans"]) {
            got.insert(o["lrId"].get<std::string>());
            // One box was inserted per stored photo, so any other number means that boxes were
            // counted for the wrong photo or more than once.
            EXPECT_EQ(o["detections"], 1) << o.dump();
        }
        EXPECT_EQ(got, want);

        // What the progress route shows while the removal runs: only its
        // two phases, whichever a poll happens to catch.
        std::atomic<bool> removing{true};
        // The watcher alone writes this set while it runs, and the test reads it after the join,
        // so it needs no lock.
        std::set<std::string> phases;
        std::thread watcher([&] {
            quillo_test::Client c = p.client();
            while (removing) {
                auto r = c.get("/catalog/remove-progress", {p.auth});
                auto j = json::parse(r.body, nullptr, false);
                // Answers from before the start or after the end are inactive and are skipped. The
                // set may stay empty if the removal is quicker than a poll.
                if (j.is_object() && j.value("active", false)) phases.insert(j.value("phase", ""));
            }
        });
        const json removed = post("/orphans/remove", {{"catalog", "Birds"}});
        // The watcher loops until this flag falls, so it has to be cleared before the join, which
        // would otherwise wait for ever.
        removing = false;
        watcher.join();
        // Compares the whole object, so an extra or missing field fails too. The number of boxes
        // comes from the database as read before the program started.
        EXPECT_EQ(removed, json({{"ok", true}, {"catalog", "Birds"}, {"images", want.size()},
                                 {"detections", before.boxes_of_deleted}}));
        for (const auto& phase : phases) EXPECT_TRUE(phase == "database" || phase == "thumbnails") << phase;
        EXPECT_EQ(get("/catalog/remove-progress")["active"], false);
        EXPECT_EQ(get("/orphans?catalog=Birds")["count"], 0);

        // Relinked to a file that shares no photo with the source, the
        // removal refuses instead of taking every stored photo.
        EXPECT_EQ(post("/catalog/relink", {{"name", "Birds"}, {"path", unrelated.string()}})["ok"], true);
        EXPECT_EQ(post("/orphans/remove", {{"catalog", "Birds"}}),
                  json({{"ok", false},
                        {"catalog", "Birds"},
                        {"error", "catalog shares no photo with this source — relinked to another catalog?"}}));
        EXPECT_EQ(p.stop(), 0);
        // The log is searched after the program has stopped. The text contains the number, as in:
        // removed 300 orphan(s) from "Birds".
        EXPECT_NE(quillo_test::slurp(p.proc.err).find(fmt::format("removed {} orphan(s) from \"Birds\"", want.size())),
                  std::string::npos);
    }

    // Still measured against the ids of the first catalog file, although the source now points to
    // the unrelated one.
    const Stored after = read_stored(duck, in_file);
    std::set<std::string> kept;
    for (const auto& id : before.ids)
        if (!want.contains(id)) kept.insert(id);
    // This covers the refused removal as well: had it deleted anything, some of the kept ids would
    // be missing here.
    EXPECT_EQ(after.ids, kept);
    EXPECT_EQ(after.boxes_of_kept, before.boxes_of_kept) << "a box of a photo the file holds changed";
    EXPECT_EQ(after.boxes_of_deleted, 0);
    // No other Birds photo may be journalled as removed, so the refusal must not have left rows
    // either.
    EXPECT_EQ(after.journalled, want);
    // Checks both directions at once: the cached files of the 300 must be gone and those of the
    // 1,700 must still exist.
    for (const auto& id : before.ids)
        for (bool display : {false, true})
            EXPECT_EQ(fs::exists(cached(thumbs, id, display)), kept.contains(id)) << id << " " << display;
}
