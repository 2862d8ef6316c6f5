// The removal of 1,000 orphans killed at random points, ten times: the
// database opens, each orphan is either gone with its journal row or still
// listed with its box, and no other photo, box or journal row changed.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <thread>

#include "app/bridge/orphans.h"
#include "app/images/thumb_cache.h"
#include "app/sources/sources_context.h"
#include "support/crash_child.h"
#include "support/test_support.h"
#include "tests/app/analysis/ingest_support.h"
#include "tests/app/bridge/bridge_http.h"

namespace {

using namespace quillo_tauri::server;
namespace fs = std::filesystem;
namespace db = quillo_core::db;

// The variable does two jobs: it hands the child the data directory, and its presence tells a
// process which role it has. The child test skips without it and the parent test skips with it.
constexpr const char* kDirEnv = "QUILLO_ORPHANS_CRASH_DIR";
// The three groups are told apart by the first letter of their ids: p photos are stored and in the
// catalog file, g photos are stored for Birds but not in the file, and o photos belong to the
// catalog Other.
constexpr int kKept = 500, kOrphans = 1000, kOther = 50;

struct Snapshot {
    std::set<std::string> orphans_stored;    // g… photos still in images
    std::set<std::string> orphans_journal;   // g… photos with a photo_removed row
    std::int64_t orphan_boxes = 0;           // boxes of the g… photos still stored
    std::string others;                      // everything that is not an orphan's
};

// A failed query is reported as a test failure and gives an empty set, so the caller goes on with
// its comparisons. Repeated values collapse into one.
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

// Holds the writer until it returns. Callers close the block that holds their own guard before
// they call it.
Snapshot snapshot(ServerState& state) {
    auto w = state.writer->lock();
    Snapshot s;
    s.orphans_stored = strings(*w, "SELECT lr_id FROM images WHERE lr_id LIKE 'g%'");
    s.orphans_journal =
        strings(*w, "SELECT lr_id FROM changes WHERE kind = 'photo_removed' AND catalog = 'Birds' AND lr_id LIKE 'g%'");
    // The first value_or covers a query that failed, the second a query without a value. Both end
    // at -1, which no set size can equal, so an error can't pass for "no boxes".
    s.orphan_boxes = w->query_i64("SELECT COUNT(*) FROM detections d JOIN images i ON i.id = d.image_id "
                                  "WHERE i.lr_id LIKE 'g%'")
                         .value_or(std::optional<std::int64_t>())
                         .value_or(-1);
    // Four parts joined by bars: photos, boxes, the number of boxes whose photo is gone, and
    // journal rows. The third should not change either: a removal that took a photo and left its
    // box would raise it, while the join behind orphan_boxes would miss that box. The ids and the
    // ORDER BY clauses make the text repeatable, so two snapshots can be compared as strings.
    auto others = w->query_str(
        "SELECT (SELECT string_agg(lr_id || '@' || catalog || '#' || id, ',' ORDER BY id) FROM images "
        "WHERE lr_id NOT LIKE 'g%') || '|' || (SELECT string_agg(d.id || ':' || d.state || ':' || i.lr_id, ',' "
        "ORDER BY d.id) FROM detections d JOIN images i ON i.id = d.image_id WHERE i.lr_id NOT LIKE 'g%') || '|' || "
        "(SELECT COUNT(*) FROM detections WHERE image_id NOT IN (SELECT id FROM images)) || '|' || "
        "(SELECT COALESCE(string_agg(kind || ':' || COALESCE(lr_id, '') || ':' || COALESCE(catalog, ''), ',' "
        "ORDER BY kind, lr_id), '') FROM changes WHERE NOT (kind = 'photo_removed' AND lr_id LIKE 'g%'))");
    // In SQL a NULL operand makes the whole concatenation NULL, so a database that lost all its p
    // and o photos or their boxes fails here and does not yield a shorter text.
    EXPECT_TRUE(others && *others);
    if (others && *others) s.others = **others;
    return s;
}

// Expects that no g photo is stored and no g journal row is left. The end of range is exclusive,
// hence the + 1: the ids run from g1 to g1000. An ASSERT that fails here leaves this function, not
// the test that called it.
void seed_orphans(ServerState& state) {
    auto w = state.writer->lock();
    ASSERT_TRUE(w->exec(fmt::format("INSERT INTO images (lr_id, catalog, lr_path) SELECT 'g' || x, 'Birds', "
                                    "'/photos/g' || x || '.jpg' FROM range(1, {}) t(x)",
                                    kOrphans + 1)));
    // One box per orphan, which lets the test compare the number of boxes with the number of
    // stored orphans.
    ASSERT_TRUE(w->exec("INSERT INTO detections (image_id, state) SELECT id, 'validated' FROM images "
                        "WHERE lr_id LIKE 'g%'"));
    for (int i = 1; i <= kOrphans; ++i)
        for (bool display : {false, true}) {
            // Two files per orphan, 2,000 in all. Their content is never decoded here; what counts
            // is whether the path exists.
            const auto p = images::thumb_path_for(state.thumbnails_dir, images::cache_key(fmt::format("g{}", i)),
                                                  display);
            fs::create_directories(p.parent_path());
            std::ofstream(p) << "jpeg";
        }
}

}  // namespace

// The body of the child process, started by name through CrashChild. It works on the database that
// the parent prepared and closed.
TEST(OrphansCrashChild, Run) {
    const char* dir = std::getenv(kDirEnv);
    if (!dir) GTEST_SKIP() << "runs only as the crash test's child";
    auto state = quillo_test::open_ingest_state(dir);
    // Sent after the database is open, so the parent's clock and its kills cover the removal and
    // not the start of the process.
    quillo_test::tell_parent("ready");
    const auto out = bridge::handle_orphans_remove(SourcesContext(state), "Birds");
    // The answer is a JSON object on one line, and the parent waits for a line that begins with a
    // brace. The _exit that follows runs no destructors, so the state is not closed in an orderly
    // way even when no kill arrives.
    quillo_test::tell_parent(out.dump());
    ::_exit(0);
}

TEST(OrphansCrash, TenKillsLeaveEachOrphanRemovedWithItsJournalRowOrStillListed) {
    // A process that was itself started as a child must not start children of its own.
    if (std::getenv(kDirEnv)) GTEST_SKIP();
    QUILLO_NEED_FIXTURES(quillo_test::command_output({"sqlite3", "-version"})
                             ? std::nullopt
                             : std::optional<std::string>("missing the sqlite3 command-line tool"));
    quillo_test::IsolatedHome home;
    quillo_test::TempDir dir;
    const fs::path cat = dir / "Birds.lrcat";
    ASSERT_TRUE(quillo_test::write_catalog(cat, "p", kKept));
    std::string others;
    {
        // The state lives in this block so that the database is closed before a child opens it:
        // DuckDB lets one process at a time open a file for writing.
        auto state = quillo_test::open_ingest_state(dir.path());
        {
            auto w = state.writer->lock();
            ASSERT_TRUE(w->execute("INSERT INTO catalogs (name, path, kind) VALUES ('Birds', ?, 'lightroom')",
                                   db::params(cat.string())));
            // The ids p1 to p500 are also in the catalog file. Without such shared ids the removal
            // would refuse, as it does for a catalog relinked to an unrelated file.
            ASSERT_TRUE(w->exec(fmt::format("INSERT INTO images (lr_id, catalog) SELECT 'p' || x, 'Birds' FROM "
                                            "range(1, {}) t(x) UNION ALL SELECT 'o' || x, 'Other' FROM range(1, {}) t(x)",
                                            kKept + 1, kOther + 1)));
            ASSERT_TRUE(w->exec("INSERT INTO detections (image_id, state) SELECT id, 'validated' FROM images"));
            // Two journal rows that must outlive the removals and the cleanup between rounds. The
            // second has the same kind as the orphans' rows but another catalog and another id
            // prefix.
            ASSERT_TRUE(w->exec("INSERT INTO changes (kind, lr_id, catalog) VALUES ('photo_added', 'p1', 'Birds'), "
                                "('photo_removed', 'o9', 'Other')"));
        }
        seed_orphans(state);
        // Taken while the orphans are stored, yet the text leaves them out, so the same value must
        // hold before, during and after a removal.
        others = snapshot(state).others;
        ASSERT_FALSE(others.empty());
    }

    // How long a removal left alone takes here, from the child's "ready"
    // to its answer: the kills fall over that span and a little past it,
    // however loaded the machine is.
    std::int64_t whole_ms = 0;
    {
        quillo_test::CrashChild child("OrphansCrashChild.Run", {{kDirEnv, dir.path().string()}});
        ASSERT_TRUE(child.wait_for_line("ready"));
        const auto start = std::chrono::steady_clock::now();
        ASSERT_TRUE(child.read_until([](const std::vector<std::string>& lines) {
            return !lines.empty() && lines.back().starts_with("{");
        })) << "the removal ended without an answer";
        whole_ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
                       .count();
        // The measured time counts as a whole removal because the answer reports all 1,000 photos.
        EXPECT_EQ(nlohmann::json::parse(child.lines().back(), nullptr, false).value("images", -1), kOrphans);
    }
    {
        auto state = quillo_test::open_ingest_state(dir.path());
        {
            auto w = state.writer->lock();
            // The measured run journalled all the orphans. Those rows have to go before the
            // orphans are stored again, or an id would be both stored and journalled.
            ASSERT_TRUE(w->exec("DELETE FROM changes WHERE kind = 'photo_removed' AND lr_id LIKE 'g%'"));
        }
        seed_orphans(state);
        ASSERT_EQ(snapshot(state).others, others);
    }
    // The fixed seed repeats the sequence of random numbers from run to run. The delays still
    // differ, since their range follows the measured time.
    std::mt19937 rng(120);
    // Both ends are included. With a measured 200 ms the delays run from 0 to 241 ms; the + 1
    // keeps a range of two values when the measured time is 0.
    std::uniform_int_distribution<std::int64_t> delay_ms(0, whole_ms + whole_ms / 5 + 1);
    int killed = 0, before_commit = 0, after_commit = 0;
    for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        {
            quillo_test::CrashChild child("OrphansCrashChild.Run", {{kDirEnv, dir.path().string()}});
            ASSERT_TRUE(child.wait_for_line("ready"));
            std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms(rng)));
            child.kill();
            // A child that had already ended by itself does not count as killed.
            killed += child.killed_by_signal() ? 1 : 0;
        }

        // That the database opens after the kill is part of what is tested. The child's block has
        // ended by now, so its process no longer holds the file.
        auto state = quillo_test::open_ingest_state(dir.path());
        const Snapshot s = snapshot(state);
        EXPECT_EQ(s.others, others) << "a photo, box or journal row that is no orphan's changed";
        // Each orphan: still stored with its box and unjournalled, or gone
        // with its journal row. One transaction holds them all.
        EXPECT_EQ(s.orphan_boxes, static_cast<std::int64_t>(s.orphans_stored.size()));
        // No id may be on both sides. With the sum of 1,000 below, this means that no orphan
        // vanished without a journal row.
        for (const auto& id : s.orphans_stored) EXPECT_FALSE(s.orphans_journal.contains(id)) << id;
        EXPECT_EQ(s.orphans_stored.size() + s.orphans_journal.size(), static_cast<std::size_t>(kOrphans));
        // Stricter than the checks for single ids: the pair of sizes must be 1000 and 0, or 0 and
        // 1000. A split such as 600 and 400 would pass the sum and fail here.
        EXPECT_TRUE(s.orphans_stored.empty() || s.orphans_journal.empty()) << "a removal committed in part";
        // The listing names exactly the orphans still stored.
        {
            auto w = state.writer->lock();
            const auto scan = bridge::compute_orphans(w.conn(), "Birds");
            EXPECT_FALSE(scan.refused);
            std::set<std::string> listed;
            for (const auto& o : scan.orphans) listed.insert(o.lr_id);
            EXPECT_EQ(listed, s.orphans_stored);
        }
        (s.orphans_stored.empty() ? after_commit : before_commit) += 1;

        // Asked again, the removal completes; then the orphans come back
        // for the next round.
        const auto out = bridge::handle_orphans_remove(SourcesContext(state), "Birds");
        // This holds after a late kill too: a removal that finds nothing left answers ok with 0
        // images.
        EXPECT_EQ(out.value("ok", false), true) << out.dump();
        EXPECT_EQ(out.value("images", -1), static_cast<int>(s.orphans_stored.size())) << out.dump();
        EXPECT_EQ(snapshot(state).others, others);
        // The cached files go with the photos this removal deleted. Those
        // of photos whose removal committed before the kill are not
        // retried: nothing lists them any more.
        if (!s.orphans_stored.empty()) {
            // A sample in steps of 97: g1, g98 and so on up to g971, which makes 11 photos and 22
            // files.
            for (int i = 1; i <= kOrphans; i += 97)
                for (bool display : {false, true}) {
                    EXPECT_FALSE(fs::exists(images::thumb_path_for(
                        state.thumbnails_dir, images::cache_key(fmt::format("g{}", i)), display)));
                }
        }
        {
            auto w = state.writer->lock();
            // If these rows stayed, a kill before the commit in the next round would find 1,000
            // stored and 1,000 journalled, and the sum would be 2,000.
            ASSERT_TRUE(w->exec("DELETE FROM changes WHERE kind = 'photo_removed' AND lr_id LIKE 'g%'"));
        }
        seed_orphans(state);
    }
    // Guards against a run that proves nothing because all ten children finished first. How the
    // kills fall around the commit depends on timing, so that split is printed and not asserted.
    EXPECT_GT(killed, 0) << "no removal was cut short";
    std::cout << "a whole removal: " << whole_ms << " ms; kills before the commit: " << before_commit
              << ", after it: " << after_commit << "/10\n";
}
