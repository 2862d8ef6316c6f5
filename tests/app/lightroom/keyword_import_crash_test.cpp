// The keyword import killed with SIGKILL while it validates: after every
// kill the database opens, and every box is either validated with its
// journal row or untouched.
#include <sqlite3.h>

#include <chrono>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "app/lightroom/lr_keyword_import.h"
#include "app/taxonomy/taxonomy_slot.h"
#include "tests/app/lightroom/keyword_catalog.h"
#include "tests/app/wiring/state_fixture.h"
#include "tests/support/crash_child.h"
#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;
// Tells the two tests apart: with the variable set the child test runs and the parent test skips,
// without it the reverse. Its value is the directory both processes work in.
constexpr const char* kDirEnv = "QUILLO_KW_IMPORT_CRASH_DIR";
constexpr int kPhotos = 400;

// Counts from 0 while the numeric ids count from 1, so image 1 is P0000 and image 400 is P0399.
// The catalog file and the images table must both use this function for their rows to match.
std::string photo_id(int i) { return fmt::format("P{:04}", i); }

// Every photo is linked to the same keyword, number 2, so each box should end up with the same
// species and a single expected label is enough for the checks.
void write_crow_catalog(const fs::path& file) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
    std::string sql =
        "CREATE TABLE Adobe_images (id_local INTEGER PRIMARY KEY, id_global);"
        "CREATE TABLE AgLibraryKeyword (id_local INTEGER PRIMARY KEY, parent INTEGER, name);"
        "CREATE TABLE AgLibraryKeywordImage (image INTEGER, tag INTEGER);"
        "INSERT INTO AgLibraryKeyword VALUES (1, NULL, NULL), (2, 1, 'Carrion Crow');";
    for (int i = 0; i < kPhotos; ++i)
        sql += fmt::format("INSERT INTO Adobe_images VALUES ({0}, '{1}'); INSERT INTO AgLibraryKeywordImage VALUES ({0}, 2);",
                           i + 1, photo_id(i));
    ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    sqlite3_close(db);
}

// Opens the taxonomy that the parent test wrote under tax and hands it over to the state. Returns
// false if it can't be opened, leaving the state without it.
bool install(quillo_tauri::server::ServerState& state, const fs::path& dir) {
    auto t = quillo_core::taxonomy::TaxonomyDb::open(dir / "tax" / "taxonomy.duckdb");
    if (!t) return false;
    quillo_tauri::server::install_taxonomy(*state.taxonomy, std::move(*t), *state.writer);
    return true;
}

}  // namespace

TEST(KeywordImportCrashChild, Run) {
    const char* dir = std::getenv(kDirEnv);
    if (!dir) GTEST_SKIP() << "runs only as the crash test's child";
    auto state = ingest_test::open_state_in(dir);
    // Leaves before "ready" is sent, so a failed setup is not mistaken for a running import. _exit
    // ends the process at once, without running destructors or exit handlers.
    if (!state || !install(*state, dir)) ::_exit(3);
    // Sent after the slow opening steps, so the parent's random delay is measured from the start
    // of the import and not from the start of the process.
    quillo_test::tell_parent("ready");
    auto r = quillo_tauri::server::lr_keyword_import::import_from_keywords(*state, "Crows", true);
    quillo_test::tell_parent(r ? fmt::format("applied {}", (*r)["applied"].get<int>()) : "failed " + r.error());
    ::_exit(0);
}

TEST(KeywordImportCrash, EveryBoxIsValidatedWithItsJournalRowOrUntouched) {
    // Keeps a child process from running this test too and starting children of its own.
    if (std::getenv(kDirEnv)) GTEST_SKIP();
    quillo_test::IsolatedHome home;
    quillo_test::TempDir dir;
    fs::create_directories(dir / "tax");
    quillo_test::run_sql_file(dir / "tax" / "taxonomy.duckdb", kwfix::taxonomy_sql());
    write_crow_catalog(dir / "Crows.lrcat");
    {
        // The inner block gives up the writer lock and the state before the first child starts,
        // since the child opens the same database itself.
        auto state = ingest_test::open_state_in(dir.path());
        ASSERT_TRUE(state);
        auto w = state->writer->lock();
        ASSERT_TRUE(w->exec("INSERT INTO catalogs (name, path, kind) VALUES ('Crows', '" +
                            (dir / "Crows.lrcat").string() + "', 'lightroom')"));
        for (int i = 0; i < kPhotos; ++i)
            ASSERT_TRUE(w->execute("INSERT INTO images (id, lr_id, catalog) VALUES (?, ?, 'Crows')",
                                   quillo_core::db::params(i + 1, photo_id(i))));
        // One box per image, with the same id. The checks below lean on this: 400 rows are
        // expected, and a journal count per photo is also a count per box.
        ASSERT_TRUE(w->exec("INSERT INTO detections (id, image_id, state, rtdetr_confidence) "
                            "SELECT id, id, 'to_review', 0.9 FROM images"));
    }

    // The fixed seed repeats the same delays in every run, though how far the import gets in that
    // time still depends on the machine.
    std::mt19937 rng(20261227);
    int cut_midway = 0;
    for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        quillo_test::CrashChild child("KeywordImportCrashChild.Run", {{kDirEnv, dir.path().string()}});
        ASSERT_TRUE(child.wait_for_line("ready"));
        // Waits 0 to 1199 ms, so a kill may fall before the first write, between writes or after
        // the last one. All three are valid outcomes.
        std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 1200));
        child.kill();

        // Opened after the kill and released at the end of the round, before the next child needs
        // the database.
        auto state = ingest_test::open_state_in(dir.path());
        ASSERT_TRUE(state) << "the database opens after the kill";
        auto w = state->writer->lock();
        // COALESCE turns a missing species into an empty string, so an untouched box can be
        // compared with "". The subquery counts the journal rows of the box's photo: 1 goes with a
        // validated box, 0 with an untouched one.
        auto rows = w->query(
            "SELECT d.state, COALESCE(d.validated_species, ''), (SELECT count(*) FROM changes c WHERE c.lr_id = i.lr_id "
            "AND c.kind = 'detections_changed') FROM detections d JOIN images i ON i.id = d.image_id");
        ASSERT_TRUE(rows);
        auto all = rows->rows();
        ASSERT_TRUE(all);
        ASSERT_EQ(all->size(), static_cast<std::size_t>(kPhotos));
        int validated = 0;
        for (const auto& r : *all) {
            if (r.str(0) == "validated") {
                ++validated;
                EXPECT_EQ(r.str(1), "Corvus corone (Carrion Crow)");
                EXPECT_EQ(r.i64(2), 1) << "a validation without its journal row";
            } else {
                EXPECT_EQ(r.str(0), "to_review");
                EXPECT_EQ(r.str(1), "");
                EXPECT_EQ(r.i64(2), 0) << "a journal row for a box left to review";
            }
        }
        // 0 or 400 validated boxes mean the kill came too early or too late to split the work; 1
        // to 399 mean it landed inside.
        if (validated > 0 && validated < kPhotos) ++cut_midway;
        // The next round starts from nothing validated again.
        ASSERT_TRUE(w->exec("UPDATE detections SET state = 'to_review', validated_species = NULL, "
                            "validated_taxonomy = NULL, keywords_written = NULL; DELETE FROM changes"));
    }
    // Printed and not asserted, because the number depends on timing. A run that reports 0 has
    // passed without testing a half-done import.
    std::cout << "kills that cut the import midway: " << cut_midway << "/10\n";
}
