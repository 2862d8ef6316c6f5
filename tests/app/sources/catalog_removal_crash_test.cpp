// Removing a 5,000-photo source killed at random points: the database
// always opens, no box is left without its photo, the other source keeps
// all of its rows, and asking for the removal again completes it.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <thread>

#include "app/sources/catalog_removal.h"
#include "app/sources/sources_context.h"
#include "support/crash_child.h"
#include "support/test_support.h"
#include "tests/app/analysis/ingest_support.h"
#include "tests/app/sources/source_rows.h"

namespace {

using namespace quillo_tauri::server;
namespace fs = std::filesystem;
using quillo_test::source_rows::kKeyed;
using quillo_test::source_rows::SourceRows;

// Does two jobs: it hands the database directory to the child and marks the process as the child.
// Each test looks at it to decide whether to skip.
constexpr const char* kDirEnv = "QUILLO_REMOVAL_CRASH_DIR";
constexpr int kPhotos = 5000, kOther = 50;

}  // namespace

// The body of the child process, started by the test below under this test's name.
TEST(CatalogRemovalCrashChild, Run) {
    const char* dir = std::getenv(kDirEnv);
    if (!dir) GTEST_SKIP() << "runs only as the crash test's child";
    auto state = quillo_test::open_ingest_state(dir);
    // Sent once the database is open, so the parent's delay is spent on the removal and not on
    // start-up.
    quillo_test::tell_parent("ready");
    const auto out = catalog_remove(SourcesContext(state), "O'Hara");
    // The answer goes out as one line starting with "{", which is what the parent waits for.
    quillo_test::tell_parent(out.dump());
    ::_exit(0);
}

TEST(CatalogRemovalCrash, TenKillsLeaveNoOrphanBoxAndASecondRemovalCompletesIt) {
    if (std::getenv(kDirEnv)) GTEST_SKIP();
    quillo_test::IsolatedHome home;
    quillo_test::TempDir dir;
    std::map<std::string, std::int64_t> other_rows;
    {
        // The other source is seeded once and its row counts kept as the baseline for every round.
        // The scope closes the database before a child opens it.
        auto state = quillo_test::open_ingest_state(dir.path());
        quillo_test::IngestDb db{state};
        SourceRows rows{state, db};
        rows.seed("Other", kOther);
        for (const auto& k : kKeyed) other_rows[k.table] = rows.keyed(k, "Other");
    }

    // Left to its end in a process that has just opened the database, the
    // removal answers with everything it removed.
    {
        {
            auto state = quillo_test::open_ingest_state(dir.path());
            quillo_test::IngestDb db{state};
            SourceRows{state, db}.seed("O'Hara", kPhotos);
        }
        quillo_test::CrashChild child("CatalogRemovalCrashChild.Run", {{kDirEnv, dir.path().string()}});
        ASSERT_TRUE(child.wait_for_line("ready"));
        ASSERT_TRUE(child.read_until([](const std::vector<std::string>& lines) {
            return !lines.empty() && lines.back().starts_with("{");
        })) << "the removal ended without an answer";
        const auto& lines = child.lines();
        ASSERT_FALSE(lines.empty());
        // Each seeded photo has two boxes, so 5,000 photos give 10,000 detections.
        EXPECT_EQ(nlohmann::json::parse(lines.back(), nullptr, false),
                  (nlohmann::json{{"ok", true}, {"images", kPhotos}, {"detections", 2 * kPhotos}}));
    }

    // The fixed seed repeats the same delays on each run, but where in the removal a kill lands
    // still depends on the machine's speed.
    std::mt19937 rng(122);
    std::uniform_int_distribution<int> delay_ms(0, 350);
    int killed = 0, cut_midway = 0;
    for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        {
            // Each round seeds the source afresh, since the round before ended with it fully
            // removed.
            auto state = quillo_test::open_ingest_state(dir.path());
            quillo_test::IngestDb db{state};
            SourceRows{state, db}.seed("O'Hara", kPhotos);
        }
        {
            quillo_test::CrashChild child("CatalogRemovalCrashChild.Run", {{kDirEnv, dir.path().string()}});
            ASSERT_TRUE(child.wait_for_line("ready"));
            std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms(rng)));
            child.kill();
            // A child that finished before the kill is not counted.
            killed += child.killed_by_signal() ? 1 : 0;
        }

        auto state = quillo_test::open_ingest_state(dir.path());
        quillo_test::IngestDb db{state};
        SourceRows rows{state, db};
        EXPECT_EQ(db.count("SELECT COUNT(*) FROM detections WHERE image_id NOT IN (SELECT id FROM images)"), 0)
            << "a box left without its photo";
        for (const auto& k : kKeyed) EXPECT_EQ(rows.keyed(k, "Other"), other_rows[k.table]) << k.table;
        // Cut midway: some of the source's tables emptied, others not yet.
        std::size_t emptied = 0;
        for (const auto& k : kKeyed) emptied += rows.keyed(k, "O'Hara") == 0 ? 1 : 0;
        // None emptied means the kill came before any table was cleared, all emptied that the rows
        // were already gone; only a count in between is midway. It is printed at the end and not
        // asserted, because it depends on timing.
        if (emptied > 0 && emptied < std::size(kKeyed)) ++cut_midway;

        // Asked again, the removal completes what the killed one began.
        const auto out = catalog_remove(SourcesContext(state), "O'Hara");
        // The killed removal may have got far enough that the source is no longer known, so
        // unknown_source is also a good answer here.
        EXPECT_TRUE(out.value("ok", false) || out.value("error", "") == "unknown_source") << out.dump();
        for (const auto& k : kKeyed) EXPECT_EQ(rows.keyed(k, "O'Hara"), 0) << k.table;
        for (const auto& k : kKeyed) EXPECT_EQ(rows.keyed(k, "Other"), other_rows[k.table]) << k.table;
        // Two thumbnails per photo: 100 for the 50 photos.
        EXPECT_EQ(rows.thumbs("Other", kOther), 2u * kOther);
        EXPECT_EQ(db.count("SELECT COUNT(*) FROM detections WHERE image_id NOT IN (SELECT id FROM images)"), 0);
        // The change row is only demanded when this second call did the removal. At least one is
        // asked for, not exactly one, as the killed run may have left its own.
        if (out.value("ok", false)) {
            EXPECT_GE(db.count("SELECT COUNT(*) FROM changes WHERE kind = 'catalog_removed' AND catalog = 'O''Hara'"), 1);
        }
        // Clears the recorded changes so that the next round cannot pass on this round's row.
        db.exec("DELETE FROM changes");
    }
    // If every child had finished first, the rounds would have shown nothing about crashes.
    EXPECT_GT(killed, 0) << "no removal was cut short";
    std::cout << "kills that cut the removal midway: " << cut_midway << "/10\n";
}
