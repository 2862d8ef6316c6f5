#include "app/sources/source_exclusions/source_exclusions.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "core/migrations/migrations.h"
#include "support/migrated_db.h"
#include "core/db/duckdb.h"

namespace db = quillo_core::db;
using namespace quillo_tauri::server::source_exclusions;

namespace {

struct Exclusions : ::testing::Test, quillo_test::MigratedDb {
    quillo_core::sync::Signal journal_writes;

    void SetUp() override {
        ASSERT_FALSE(HasFailure());
    }

    void exec(const std::string& sql) {
        auto r = c.exec(sql);
        ASSERT_TRUE(r) << sql << ": " << r.error().to_string();
    }
    std::int64_t count(const std::string& sql) {
        auto n = c.query_i64(sql);
        EXPECT_TRUE(n) << sql;
        return n && *n ? **n : -1;
    }

    std::int64_t new_session() { return **c.query_i64("INSERT INTO sessions (catalog) VALUES ('src') RETURNING id"); }

    // `n` photos of `source` in `rel_dir`, two boxes each. Every other column
    // of both tables gets a value derived from the row id (see fill_columns),
    // so that a comparison of whole rows sees any column lost on the way.
    void add_photos(const std::string& source, const std::string& rel_dir, int n, std::int64_t session,
                    const std::string& tag) {
        exec(fmt::format("INSERT INTO images (lr_id, catalog, rel_dir, session_id) "
                         "SELECT 'fp:{}-' || i, {}, {}, {} FROM range({}) t(i)",
                         tag, db::quote_literal(source), db::quote_literal(rel_dir), session, n));
        exec(fmt::format("INSERT INTO detections (image_id, session_id, state) "
                         "SELECT id, session_id, 'to_review' FROM images, range(2) WHERE lr_id LIKE 'fp:{}-%'",
                         tag));
    }

    // Gives every column not set above a value of its own type.
    void fill_columns() {
        for (const char* table : {"images", "detections"}) {
            auto rows = *(*c.query("SELECT column_name, data_type FROM duckdb_columns() WHERE table_name = ? "
                                   "AND schema_name = 'main'",
                                   db::params(std::string(table))))
                             .rows();
            std::vector<std::string> sets;
            for (const auto& r : rows) {
                std::string col = r.str(0), type = r.str(1);
                if (col == "id" || col == "lr_id" || col == "catalog" || col == "rel_dir" || col == "session_id" ||
                    col == "image_id" || col == "rev")
                    continue;
                std::string v;
                if (type == "VARCHAR") v = fmt::format("'{}:' || id", col);
                else if (type == "BIGINT" || type == "INTEGER") v = "id % 1000 + 3";
                else if (type == "FLOAT" || type == "DOUBLE") v = "id / 7.0";
                else if (type == "BOOLEAN") v = "id % 2 = 0";
                else if (type == "TIMESTAMP") v = "TIMESTAMP '2021-03-04 05:06:07' + to_seconds(id)";
                else if (type == "DATE") v = "DATE '2021-03-04' + CAST(id % 300 AS INTEGER)";
                else continue;
                sets.push_back(fmt::format("{} = {}", db::quote_ident(col), v));
            }
            exec(fmt::format("UPDATE {} SET {}", table, fmt::join(sets, ", ")));
        }
        exec("UPDATE detections SET state = 'to_review'");
    }

    // Whole rows of both live tables, as text; `rev` moves with the journal.
    std::vector<std::string> snapshot() {
        std::vector<std::string> out;
        auto add = [&](const std::string& sql) {
            auto rows = *(*c.query(sql)).rows();
            for (const auto& r : rows) out.push_back(r.str(0));
        };
        add("SELECT CAST(t AS VARCHAR) FROM (SELECT * EXCLUDE (rev) FROM images ORDER BY id) t");
        add("SELECT CAST(t AS VARCHAR) FROM (SELECT * FROM detections ORDER BY id) t");
        return out;
    }

    // The first differing row only: a whole snapshot is too long to read.
    static void expect_same_rows(const std::vector<std::string>& got, const std::vector<std::string>& want) {
        ASSERT_EQ(got.size(), want.size());
        for (std::size_t i = 0; i < got.size(); ++i) {
            if (got[i] != want[i]) {
                ADD_FAILURE() << "row " << i << " differs:\n got " << got[i] << "\nwant " << want[i];
                return;
            }
        }
    }

    Reconciled reconcile_ok(const std::string& source = "src") {
        auto r = reconcile(c, journal_writes, source);
        EXPECT_TRUE(r) << r.error().to_string();
        return r ? *r : Reconciled{};
    }
};

// The move is verbatim both ways, over several chunks, and only the photos
// at or below the excluded folder move.
TEST_F(Exclusions, ParkAndRestoreKeepEveryColumn) {
    const auto s = new_session();
    add_photos("src", "a/b", 1101, s, "ab");
    add_photos("src", "a/b/c", 100, s, "abc");
    add_photos("src", "a/bc", 7, s, "abc2");
    add_photos("src", "", 3, s, "root");
    add_photos("other", "a/b", 4, s, "other");
    fill_columns();
    const auto before = snapshot();
    const auto revs_before = count("SELECT SUM(COALESCE(rev, 0)) FROM images WHERE rel_dir LIKE 'a/b%'");

    ASSERT_EQ(*set_excluded(c, "src", "a/b", true), true);
    EXPECT_EQ(reconcile_ok(), (Reconciled{1201, 0}));
    EXPECT_EQ(count("SELECT COUNT(*) FROM images WHERE catalog = 'src'"), 10);
    EXPECT_EQ(count("SELECT COUNT(*) FROM images WHERE catalog = 'src' AND rel_dir IN ('a/b', 'a/b/c')"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM parked_images"), 1201);
    EXPECT_EQ(count("SELECT COUNT(*) FROM parked_detections"), 2402);
    EXPECT_EQ(count("SELECT COUNT(*) FROM detections WHERE image_id NOT IN (SELECT id FROM images)"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM changes WHERE kind = 'photo_removed'"), 1201);
    // The journal's readers are woken through the signal handed in: once per
    // removal row, and again when each of the three chunks commits.
    EXPECT_EQ(journal_writes.version(), 1201u + 3);
    // The other source's a/b is not excluded.
    EXPECT_EQ(count("SELECT COUNT(*) FROM images WHERE catalog = 'other'"), 4);

    // A second reconcile finds nothing to do.
    EXPECT_EQ(reconcile_ok(), (Reconciled{0, 0}));
    auto counts = *parked_counts(c, "src", {"a/b", "a/b/c", "a"});
    EXPECT_EQ(counts, (std::vector<std::pair<std::string, std::uint64_t>>{{"a/b", 1201}, {"a/b/c", 100}, {"a", 1201}}));

    ASSERT_EQ(*set_excluded(c, "src", "a/b", false), true);
    EXPECT_EQ(reconcile_ok(), (Reconciled{0, 1201}));
    expect_same_rows(snapshot(), before);
    EXPECT_EQ(count("SELECT COUNT(*) FROM parked_images"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM parked_detections"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM changes WHERE kind = 'analysis_done'"), 1201);
    EXPECT_EQ(journal_writes.version(), 1201u + 3 + 3 + 3);  // and twice per restored chunk
    // Each photo's revision moved twice, once per journal row, so that the
    // return comes after the removal for readers that skip revisions seen.
    EXPECT_EQ(count("SELECT SUM(COALESCE(rev, 0)) FROM images WHERE rel_dir LIKE 'a/b%'"), revs_before + 2 * 1201);
    EXPECT_EQ(count("SELECT COUNT(*) FROM changes r JOIN changes b ON b.lr_id = r.lr_id "
                    "WHERE r.kind = 'photo_removed' AND b.kind = 'analysis_done' AND b.rev > r.rev"),
              1201);

    // And again: rows that left and came back park a second time.
    ASSERT_EQ(*set_excluded(c, "src", "a/b/c", true), true);
    EXPECT_EQ(reconcile_ok(), (Reconciled{100, 0}));
}

// Including a parent while a child stays excluded restores only what no
// exclusion covers; a folder sharing a prefix is not "under" it.
TEST_F(Exclusions, NestedExclusions) {
    const auto s = new_session();
    add_photos("src", "a", 2, s, "a");
    add_photos("src", "a/b", 3, s, "ab");
    add_photos("src", "a/bc", 4, s, "abc");
    ASSERT_TRUE(set_excluded(c, "src", "a", true));
    ASSERT_TRUE(set_excluded(c, "src", "a/b", true));
    EXPECT_EQ(reconcile_ok(), (Reconciled{9, 0}));
    ASSERT_TRUE(set_excluded(c, "src", "a", false));
    EXPECT_EQ(reconcile_ok(), (Reconciled{0, 6}));
    EXPECT_EQ(count("SELECT COUNT(*) FROM parked_images WHERE rel_dir = 'a/b'"), 3);
    EXPECT_EQ(*excluded_dirs(c, "src"), std::vector<std::string>{"a/b"});
}

TEST_F(Exclusions, SetExcludedNeverStoresTwice) {
    EXPECT_EQ(*set_excluded(c, "src", "x", true), true);
    EXPECT_EQ(*set_excluded(c, "src", "x", true), false);
    EXPECT_EQ(*set_excluded(c, "src", "y", false), false);
    EXPECT_EQ(count("SELECT COUNT(*) FROM source_exclusions"), 1);
    // Stored rows that name the root are no exclusion.
    exec("INSERT INTO source_exclusions (catalog, rel_dir) VALUES ('src', '/'), ('src', '')");
    EXPECT_EQ(*excluded_dirs(c, "src"), std::vector<std::string>{"x"});
    EXPECT_EQ(*set_excluded(c, "src", "x", false), true);
    EXPECT_TRUE(excluded_dirs(c, "src")->empty());
}

// A failure inside a park chunk (here the delete of the live rows, after the
// copies were made) rolls the whole chunk back: chunks before it stay
// parked, no photo is both live and parked, and nothing is lost.
TEST_F(Exclusions, ParkFailureMidChunkMovesNothingOfThatChunk) {
    const auto s = new_session();
    add_photos("src", "a", 1201, s, "p");
    fill_columns();
    const auto before = snapshot();
    // A row elsewhere that still points at the 1,100th photo (third chunk)
    // makes DuckDB refuse its delete.
    exec("CREATE TABLE pins (image_id BIGINT REFERENCES images (id))");
    exec("INSERT INTO pins SELECT id FROM images ORDER BY id LIMIT 1 OFFSET 1100");

    ASSERT_TRUE(set_excluded(c, "src", "a", true));
    auto r = reconcile(c, journal_writes, "src");
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().to_string().starts_with("park remove: ")) << r.error().to_string();
    EXPECT_EQ(count("SELECT COUNT(*) FROM parked_images"), 1000);
    EXPECT_EQ(count("SELECT COUNT(*) FROM parked_detections"), 2000);
    EXPECT_EQ(count("SELECT COUNT(*) FROM images"), 201);
    EXPECT_EQ(count("SELECT COUNT(*) FROM detections"), 402);
    EXPECT_EQ(count("SELECT COUNT(*) FROM images WHERE lr_id IN (SELECT lr_id FROM parked_images)"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM changes WHERE kind = 'photo_removed'"), 1000);

    // Once the obstacle is gone the next reconcile finishes the move, and
    // lifting the exclusion brings back exactly what was there.
    exec("DROP TABLE pins");
    EXPECT_EQ(reconcile_ok(), (Reconciled{201, 0}));
    ASSERT_TRUE(set_excluded(c, "src", "a", false));
    EXPECT_EQ(reconcile_ok(), (Reconciled{0, 1201}));
    expect_same_rows(snapshot(), before);
}

// The same for a restore chunk: a box that cannot go back (its parked copy
// holds a value the live column cannot take) undoes its chunk's photos too.
TEST_F(Exclusions, RestoreFailureMidChunkMovesNothingOfThatChunk) {
    const auto s = new_session();
    add_photos("src", "a", 1201, s, "r");
    fill_columns();
    ASSERT_TRUE(set_excluded(c, "src", "a", true));
    reconcile_ok();
    exec("ALTER TABLE parked_detections ALTER crop_long_px TYPE BIGINT");
    exec("UPDATE parked_detections SET crop_long_px = 10000000000 WHERE id = (SELECT MIN(id) FROM parked_detections "
         "WHERE image_id = (SELECT id FROM parked_images ORDER BY id LIMIT 1 OFFSET 700))");

    ASSERT_TRUE(set_excluded(c, "src", "a", false));
    auto r = reconcile(c, journal_writes, "src");
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().to_string().starts_with("restore: ")) << r.error().to_string();
    EXPECT_EQ(count("SELECT COUNT(*) FROM images"), 500);
    EXPECT_EQ(count("SELECT COUNT(*) FROM detections"), 1000);
    EXPECT_EQ(count("SELECT COUNT(*) FROM parked_images"), 701);
    EXPECT_EQ(count("SELECT COUNT(*) FROM parked_detections"), 1402);
    EXPECT_EQ(count("SELECT COUNT(*) FROM changes WHERE kind = 'analysis_done'"), 500);
}

// An exclusion list that cannot be read is an error: nothing parks and,
// above all, parked photos do not come back as if nothing were excluded.
TEST_F(Exclusions, UnreadableExclusionListIsAnError) {
    const auto s = new_session();
    add_photos("src", "a", 3, s, "e");
    ASSERT_TRUE(set_excluded(c, "src", "a", true));
    reconcile_ok();
    exec("ALTER TABLE source_exclusions RENAME TO source_exclusions_gone");

    EXPECT_FALSE(excluded_dirs(c, "src"));
    EXPECT_FALSE(set_excluded(c, "src", "b", true));
    auto r = reconcile(c, journal_writes, "src");
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().to_string().starts_with("exclusion list: ")) << r.error().to_string();
    EXPECT_EQ(count("SELECT COUNT(*) FROM parked_images"), 3);
    EXPECT_EQ(count("SELECT COUNT(*) FROM images"), 0);

    // The scan workers' cache keeps the last list it knew.
    ExcludedDirsCache cache({"a"}, ExcludedDirsCache::Clock::now() - std::chrono::seconds(10));
    int reads = 0;
    auto read = [&] {
        ++reads;
        return excluded_dirs(c, "src");
    };
    EXPECT_TRUE(cache.is_excluded("a/x", read));
    EXPECT_EQ(reads, 1);
    EXPECT_TRUE(cache.is_excluded("a", read));
    EXPECT_EQ(reads, 1);  // restamped: no second read within 3 s
}

TEST_F(Exclusions, CacheRefreshesAfterThreeSeconds) {
    using namespace std::chrono_literals;
    const auto t0 = ExcludedDirsCache::Clock::now();
    ExcludedDirsCache cache({}, t0);
    ASSERT_TRUE(set_excluded(c, "src", "new", true));
    auto read = [&] { return excluded_dirs(c, "src"); };
    EXPECT_FALSE(cache.is_excluded("new", read, t0 + 3s));  // exactly 3 s: not yet
    EXPECT_TRUE(cache.is_excluded("new/sub", read, t0 + 3s + 1ms));
    EXPECT_EQ(cache.dirs(), std::vector<std::string>{"new"});
}

// A photo held live again wins over its parked copy; a photo whose session
// is gone comes back without one, its boxes too; names with quotes match.
TEST_F(Exclusions, RestoreEdgeCases) {
    const auto s1 = new_session();
    const auto s2 = new_session();
    add_photos("O'Hara", "a", 2, s1, "k");
    add_photos("O'Hara", "a", 1, s2, "g");
    ASSERT_TRUE(set_excluded(c, "O'Hara", "a", true));
    EXPECT_EQ(reconcile_ok("O'Hara"), (Reconciled{3, 0}));

    exec("DELETE FROM sessions WHERE id = " + std::to_string(s2));
    // The scan met fp:k-0 again while it was parked.
    exec("INSERT INTO images (lr_id, catalog, rel_dir) VALUES ('fp:k-0', 'O''Hara', 'a')");
    ASSERT_TRUE(set_excluded(c, "O'Hara", "a", false));
    EXPECT_EQ(reconcile_ok("O'Hara"), (Reconciled{0, 2}));
    EXPECT_EQ(count("SELECT COUNT(*) FROM parked_images"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM parked_detections"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM images WHERE lr_id = 'fp:k-0'"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM images WHERE lr_id = 'fp:k-0' AND session_id IS NULL"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM images WHERE lr_id = 'fp:g-0' AND session_id IS NULL"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM detections d JOIN images i ON i.id = d.image_id "
                    "WHERE i.lr_id = 'fp:g-0' AND d.session_id IS NULL"),
              2);
    EXPECT_EQ(count(fmt::format("SELECT COUNT(*) FROM images WHERE lr_id = 'fp:k-1' AND session_id = {}", s1)), 1);
}

// A column added to the live table later exists in the twin before the next
// park, and its values travel with the row.
TEST_F(Exclusions, LaterColumnsTravel) {
    const auto s = new_session();
    add_photos("src", "a", 2, s, "n");
    exec("ALTER TABLE images ADD COLUMN later_note TEXT");
    exec("UPDATE images SET later_note = 'kept ' || id");
    const auto before = snapshot();
    ASSERT_TRUE(set_excluded(c, "src", "a", true));
    reconcile_ok();
    EXPECT_EQ(count("SELECT COUNT(*) FROM parked_images WHERE later_note LIKE 'kept %'"), 2);
    ASSERT_TRUE(set_excluded(c, "src", "a", false));
    reconcile_ok();
    expect_same_rows(snapshot(), before);
}

// Removing a session or a source takes its parked rows with it, and only
// those.
TEST_F(Exclusions, ForgetSessionAndSource) {
    const auto s1 = new_session();
    const auto s2 = new_session();
    add_photos("src", "a", 2, s1, "s1");
    add_photos("src", "a", 3, s2, "s2");
    add_photos("keep", "a", 4, s1, "keep");
    for (const char* src : {"src", "keep"}) {
        ASSERT_TRUE(set_excluded(c, src, "a", true));
        reconcile_ok(src);
    }
    ASSERT_EQ(count("SELECT COUNT(*) FROM parked_images"), 9);

    ASSERT_TRUE(forget_session(c, s2));
    EXPECT_EQ(count(fmt::format("SELECT COUNT(*) FROM parked_images WHERE session_id = {}", s2)), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM parked_images"), 6);
    EXPECT_EQ(count("SELECT COUNT(*) FROM parked_detections"), 12);

    ASSERT_TRUE(forget_source(c, "src"));
    EXPECT_EQ(count("SELECT COUNT(*) FROM parked_images WHERE catalog = 'src'"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM parked_images"), 4);
    EXPECT_EQ(count("SELECT COUNT(*) FROM parked_detections"), 8);
    EXPECT_EQ(count("SELECT COUNT(*) FROM parked_detections WHERE image_id NOT IN (SELECT id FROM parked_images)"), 0);
    EXPECT_TRUE(excluded_dirs(c, "src")->empty());
    EXPECT_EQ(*excluded_dirs(c, "keep"), std::vector<std::string>{"a"});

    // A failing step rolls back the steps before it.
    exec("ALTER TABLE source_exclusions RENAME TO gone");
    auto r = forget_source(c, "keep");
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().to_string().starts_with("source_exclusions: ")) << r.error().to_string();
    EXPECT_EQ(count("SELECT COUNT(*) FROM parked_images"), 4);
}

}  // namespace
